#!/usr/bin/env python3
"""examples/entrypoint.sh, the bridge container's entrypoint, run by the
shell named on the command line against the test world (testing/world):

    VINDLE_BIN=build/vindle tests/e2e/entrypoint_test.py dash

The entrypoint finds `vindle` on PATH (a folder holding a link to VINDLE_BIN)
and execs a reporter as the bridge, which prints its arguments and
environment as JSON. The cases: hostile cluster IDs and hosts reach the
bridge byte for byte as vindle printed them and nothing in them runs; a
failed run is tried again with the documented waits, up to the documented
bound, and the message that gives up quotes vindle's last log line; a
failure of vindle's settings ends at once; output that is not the two lines
of a good run is refused, and so is a value Linux would not pass on in the
environment; usage errors; and the reading code that README.md and the man
page show is the file's own.
"""

import json
import os
import re
import secrets
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "testing"))
import world  # noqa: E402
from world import Reply, directory, netns  # noqa: E402
import doc_text  # noqa: E402  (beside this file)

ENTRYPOINT = os.path.join(ROOT, "examples", "entrypoint.sh")
BIN = os.path.abspath(os.environ.get("VINDLE_BIN") or
                      os.path.join(ROOT, "build", "vindle"))
SHELL = None  # "dash" or "bash", from the command line

KEY = "k3y-" + secrets.token_hex(12)
PATH = "/api/ServerCluster/clusters/"
JSON = {"Content-Type": "application/json"}
MATCHING = "wss://bridge.orvel.test/ws"
PATTERN = r"bridge\.orvel\.test"

# Prints its arguments and environment as JSON, every byte kept (Latin-1).
REPORTER = r"""
import json, os, sys
def text(b):
    return b.decode("latin-1")
json.dump({"argv": [text(os.fsencode(a)) for a in sys.argv[1:]],
           "env": {text(k): text(v) for k, v in os.environb.items()}},
          sys.stdout)
"""

# Cluster IDs that a shell would run, split, glob or change if it evaluated
# them or expanded them unquoted; every payload touches a file named m-* in
# the run's folder, which must not appear. Each cluster's media servers
# resolve through the hosts file, which answers any name it holds, shell
# syntax included: HOSTILE_HOSTS, each with an address of its own, reach the
# output beside the first cluster's own host (in later clusters they bring
# no new address, and are dropped).
HOSTILE = [
    # (cluster ID, host)
    ("-n", "-e"),
    ("$(touch m-id1)", "h1"),
    ("`touch m-id2`", "h2"),
    ("; touch m-id3 ;", "h3"),
    ("x' ; touch m-id4 ; '\" \\n \\", "h4"),
    ("a=b", "h5"),
    ("  *  ", "h6"),
    ("caf\u00e9\t,", "h7"),
    ("Y2x1c3Rlcg=", "h8"),
]
HOSTILE_HOSTS = ["$(touch${IFS}m-host1)", "`touch${IFS}m-host2`",
                 ";touch${IFS}m-host3;", "c=d", "*", "'\"\\"]


def hosts_lines(hosts):
    """A hosts file line per host, each with an address of its own (so that
    de-duplication keeps every entry)."""
    return "".join("127.0.1.%d %s\n" % (i + 1, h) for i, h in enumerate(hosts))


W = None
TMP = None


def setUpModule():
    global W, TMP
    if not os.access(BIN, os.X_OK):
        raise RuntimeError("no vindle binary at %s (set VINDLE_BIN)" % BIN)
    W = world.World()
    TMP = W.tmp
    with open(os.path.join(TMP, "reporter.py"), "w") as f:
        f.write(REPORTER)
    # bin/: vindle; fast-bin/: vindle and a sleep that only writes down how
    # long it was asked to wait; fake-bin/: a vindle that prints the file
    # fake-output.
    for folder in ("bin", "fast-bin", "fake-bin"):
        os.mkdir(os.path.join(TMP, folder))
    for folder in ("bin", "fast-bin"):
        os.symlink(BIN, os.path.join(TMP, folder, "vindle"))
    script(os.path.join(TMP, "fast-bin", "sleep"),
           'printf "%%s\\n" "$1" >>"%s/sleeps"\n' % TMP)
    script(os.path.join(TMP, "fake-bin", "vindle"),
           'cat "%s/fake-output"\n' % TMP)


def tearDownModule():
    if W:
        W.close()


def script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, stat.S_IRWXU)


def vindle_lines(run):
    """The log lines vindle wrote through the entrypoint."""
    return [line for line in run.err.splitlines() if line.startswith("{")]


class Run:
    def __init__(self, returncode, out, err, bridge, sleeps, left):
        self.returncode, self.out, self.err = returncode, out, err
        self.bridge = bridge  # the reporter's JSON, or None if it never ran
        self.sleeps = sleeps  # the waits asked of the fake sleep
        self.left = left  # files the run left in its folder


class EntrypointTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        W.reset()
        W.files.write(W.files.hosts, world.HOSTS)
        self.work = os.path.join(TMP, "work-" + self.id().rsplit(".", 1)[1])
        os.mkdir(self.work)
        # What an unquoted * would expand to.
        open(os.path.join(self.work, "glob-bait"), "w").close()
        for name in ("sleeps", "fake-output"):
            if os.path.exists(os.path.join(TMP, name)):
                os.remove(os.path.join(TMP, name))

    def serve(self, *answers):
        """The n-th request gets the n-th answer, then the last again."""
        seen = []

        def answer(req):
            seen.append(req)
            return answers[min(len(seen), len(answers)) - 1]
        W.directory.reset(answer)

    def settings(self, **kw):
        e = {"BRIDGE_WS_DOMAIN": PATTERN,
             "BRIDGE_ORVEL_API": "directory.test",
             "BRIDGE_ORVEL_API_KEY": KEY,
             "TZ": "UTC", "LC_ALL": "C.UTF-8",
             "PATH": os.path.join(TMP, "bin") + ":/usr/bin:/bin"}
        e.update(kw)
        return {k: v for k, v in e.items() if v is not None}

    def entrypoint(self, environ, command=None):
        """Runs the entrypoint in a fresh folder with the reporter (and
        `command`'s extra arguments) as the bridge."""
        if command is None:
            command = [sys.executable, os.path.join(TMP, "reporter.py")]
        before = set(os.listdir(self.work))
        p = subprocess.run([SHELL, ENTRYPOINT] + command, env=environ,
                           cwd=self.work, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=170)
        self.assertNotIn(KEY.encode(), p.stderr, "the API key leaked")
        sleeps = []
        if os.path.exists(os.path.join(TMP, "sleeps")):
            with open(os.path.join(TMP, "sleeps")) as f:
                sleeps = [int(line) for line in f]
        bridge = json.loads(p.stdout) if p.stdout else None
        return Run(p.returncode, p.stdout, p.stderr.decode("utf-8", "replace"),
                   bridge, sleeps, set(os.listdir(self.work)) - before)

    def printed(self, environ):
        """What vindle itself prints with `environ`: (XMPP_SERVERS,
        BRIDGE_AUTH_PASSWORD) as Latin-1 texts of its bytes."""
        p = subprocess.run([BIN], env=environ, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        m = re.fullmatch(rb"XMPP_SERVERS=([^\n]*)\nBRIDGE_AUTH_PASSWORD="
                         rb"([^\n]*)\n", p.stdout)
        self.assertIsNotNone(m, (p.stdout, p.stderr))
        self.last_log = p.stderr.decode("utf-8", "replace")
        return m.group(1).decode("latin-1"), m.group(2).decode("latin-1")

    def assertEndsQuoting(self, run, prefix, cause):
        """The entrypoint's last line is `prefix` and then vindle's last log
        line, quoted whole, whose error holds `cause`."""
        last = vindle_lines(run)[-1]
        self.assertIn(cause, json.loads(last)["error"])
        self.assertEqual(run.err.splitlines()[-1],
                         prefix + "vindle's last log line: " + last)

    def assertBridgeGot(self, run, xmpp, auth, argv=()):
        self.assertEqual(run.returncode, 0, run.err)
        self.assertIsNotNone(run.bridge, run.err)
        self.assertEqual(run.bridge["argv"], list(argv))
        self.assertEqual(run.bridge["env"]["XMPP_SERVERS"], xmpp)
        self.assertEqual(run.bridge["env"]["BRIDGE_AUTH_PASSWORD"], auth)
        self.assertEqual(run.left, set(), "something ran")

    def test_hostile_values_reach_the_bridge_unchanged(self):
        def utf8(t):
            return t.encode().decode("latin-1")  # as the reporter shows it
        cases = [
            # name, clusters [(id, host)], extra arguments of the bridge
            ("every hostile text at once", HOSTILE,
             ["$(touch m-arg)", "a b", "-n", "", "*"]),
            ("a single trailing =", [("Y2x1c3Rlcg=", "x")], []),
            ("values that look like options", [("-n", "-e")], []),
            ("blanks at either end", [(" a ", "x")], []),
            ("an empty ID", [("", "x")], []),
        ]
        for name, clusters, argv in cases:
            with self.subTest(name):
                W.files.write(W.files.hosts, world.HOSTS + hosts_lines(
                    [h for _, h in clusters] + HOSTILE_HOSTS))
                hostile = [(h, "") for h in HOSTILE_HOSTS]
                self.serve(Reply(200, directory(*[
                    (cid, [(host, MATCHING)] + hostile)
                    for cid, host in clusters]), JSON))
                environ = self.settings()
                xmpp, auth = self.printed(environ)
                # Every hostile text made it into the output as it is.
                self.assertEqual(auth, utf8(",".join(c for c, _ in clusters)))
                entries = ["%s:%s" % (h, c) for c, h in clusters]
                first = clusters[0][0]
                entries[1:1] = ["%s:%s" % (h, first) for h in HOSTILE_HOSTS]
                self.assertEqual(xmpp, utf8(",".join(entries)), self.last_log)
                run = self.entrypoint(environ, [
                    sys.executable, os.path.join(TMP, "reporter.py")] + argv)
                self.assertBridgeGot(run, xmpp, auth,
                                     [utf8(a) for a in argv])
                self.assertEqual(run.out[:1], b"{", "only the bridge's output")

    def test_a_failed_run_is_tried_again(self):
        doc = directory(("a", [("x", MATCHING)]))
        self.serve(Reply(503, b"starting"), Reply(200, doc, JSON))
        run = self.entrypoint(self.settings(VINDLE_ENTRYPOINT_ATTEMPTS="3",
                                            VINDLE_ENTRYPOINT_WAIT="1"))
        self.assertBridgeGot(run, "x:a", "a")
        self.assertEqual(len(W.directory.requests), 2)
        self.assertIn("orvel api returned 503", run.err)
        self.assertIn("entrypoint: run 1 of 3 failed; next run in 1 s\n",
                      run.err)

    def test_runs_that_never_succeed_end_after_the_bound(self):
        fast = os.path.join(TMP, "fast-bin") + ":/usr/bin:/bin"
        cases = [
            # name, attempts, first wait, waits expected
            ("the defaults", None, None, [2, 4, 8, 16]),
            ("one run", "1", None, []),
            ("no wait", "3", "0", [0, 0]),
            ("waits of at most 60 s", "8", "7", [7, 14, 28, 56, 60, 60, 60]),
            ("a first wait over 60 s", "3", "100", [60, 60]),
        ]
        self.serve(Reply(503, b"down"))
        for name, attempts, wait, sleeps in cases:
            with self.subTest(name):
                W.directory.reset(lambda r: Reply(503, b"down"))
                if os.path.exists(os.path.join(TMP, "sleeps")):
                    os.remove(os.path.join(TMP, "sleeps"))
                run = self.entrypoint(self.settings(
                    PATH=fast, VINDLE_ENTRYPOINT_ATTEMPTS=attempts,
                    VINDLE_ENTRYPOINT_WAIT=wait))
                self.assertEqual(run.returncode, 1, run.err)
                self.assertIsNone(run.bridge)
                self.assertEqual(run.sleeps, sleeps)
                self.assertEqual(len(W.directory.requests), len(sleeps) + 1)
                n = str(len(sleeps) + 1)
                self.assertEndsQuoting(run, "entrypoint: giving up: run %s of "
                                       "%s failed; " % (n, n),
                                       "orvel api returned 503")

    def test_a_tls_failure_is_tried_again(self):
        run = self.entrypoint(self.settings(
            BRIDGE_ORVEL_API="untrusted.test",
            PATH=os.path.join(TMP, "fast-bin") + ":/usr/bin:/bin",
            VINDLE_ENTRYPOINT_ATTEMPTS="3"))
        self.assertEqual(run.returncode, 1, run.err)
        self.assertIsNone(run.bridge)
        self.assertEqual(run.sleeps, [2, 4])
        self.assertEqual(len(vindle_lines(run)), 3, run.err)
        self.assertEndsQuoting(run, "entrypoint: giving up: run 3 of 3 "
                               "failed; ", "certificate signed by unknown "
                               "authority")

    def test_failures_of_the_settings_end_at_once(self):
        pattern = "couldn't find itself in the cluster err: error parsing " \
            "regexp: missing closing ): `(`"
        cases = [
            # name, settings, vindle's error
            ("a required setting missing", {"BRIDGE_WS_DOMAIN": None},
             'parse failed: env: required environment variable '
             '"BRIDGE_WS_DOMAIN" is not set'),
            ("the directory's host empty", {"BRIDGE_ORVEL_API": ""},
             "orvel api not configured"),
            ("the key empty", {"BRIDGE_ORVEL_API_KEY": ""},
             "orvel api key not configured"),
            ("a pattern RE2 refuses", {"BRIDGE_WS_DOMAIN": "("}, pattern),
        ]
        self.serve(Reply(200, directory(("a", [("x", MATCHING)])), JSON))
        fast = os.path.join(TMP, "fast-bin") + ":/usr/bin:/bin"
        for name, extra, error in cases:
            with self.subTest(name):
                run = self.entrypoint(self.settings(PATH=fast, **extra))
                self.assertEqual(run.returncode, 2, run.err)
                self.assertIsNone(run.bridge)
                self.assertEqual(run.sleeps, [])
                self.assertEqual(len(vindle_lines(run)), 1, run.err)
                self.assertEqual(json.loads(vindle_lines(run)[0])["error"],
                                 error)
                self.assertEndsQuoting(
                    run, "entrypoint: vindle's settings are wrong, and a new "
                    "run would fail alike; ", error)

    def test_output_that_is_not_a_good_run_is_refused(self):
        good = b"XMPP_SERVERS=x:a\nBRIDGE_AUTH_PASSWORD=a\n"
        cases = [
            # name, output, accepted
            ("the two lines", good, True),
            ("nothing", b"", False),
            ("one line", b"XMPP_SERVERS=x:a\n", False),
            ("the second line alone", b"BRIDGE_AUTH_PASSWORD=a\n", False),
            ("the lines swapped",
             b"BRIDGE_AUTH_PASSWORD=a\nXMPP_SERVERS=x:a\n", False),
            ("a third line", good + b"PATH=/tmp\n", False),
            ("an empty line first", b"\n" + good, False),
            ("a name with more after it",
             b"XMPP_SERVERSX=x:a\nBRIDGE_AUTH_PASSWORD=a\n", False),
            ("a blank before the name",
             b" XMPP_SERVERS=x:a\nBRIDGE_AUTH_PASSWORD=a\n", False),
            ("no = at all", b"XMPP_SERVERS\nBRIDGE_AUTH_PASSWORD\n", False),
        ]
        environ = self.settings(PATH=os.path.join(TMP, "fake-bin") +
                                ":/usr/bin:/bin",
                                VINDLE_ENTRYPOINT_ATTEMPTS="1")
        for name, output, accepted in cases:
            with self.subTest(name):
                with open(os.path.join(TMP, "fake-output"), "wb") as f:
                    f.write(output)
                run = self.entrypoint(environ)
                if accepted:
                    self.assertBridgeGot(run, "x:a", "a")
                else:
                    self.assertEqual(run.returncode, 1, run.err)
                    self.assertIsNone(run.bridge)
                    self.assertEqual(run.err.splitlines()[-1],
                                     "entrypoint: giving up: run 1 of 1 "
                                     "failed; vindle wrote no log line")

    def test_values_linux_would_not_pass_on_are_refused(self):
        # Linux passes on no environment string ("NAME=value" and its NUL)
        # over 131072 bytes: XMPP_SERVERS= takes 13 of them,
        # BRIDGE_AUTH_PASSWORD= 21.
        xmpp_max, auth_max = 131072 - 14, 131072 - 22
        cases = [
            # name, XMPP_SERVERS, BRIDGE_AUTH_PASSWORD, the one refused
            ("XMPP_SERVERS at the limit", "x" * xmpp_max, "a", None),
            ("XMPP_SERVERS a byte over", "x" * (xmpp_max + 1), "a",
             "XMPP_SERVERS"),
            ("BRIDGE_AUTH_PASSWORD at the limit", "x:a", "a" * auth_max, None),
            ("BRIDGE_AUTH_PASSWORD a byte over", "x:a", "a" * (auth_max + 1),
             "BRIDGE_AUTH_PASSWORD"),
            ("each under the limit, both over it together",
             "x" * xmpp_max, "a" * auth_max, None),
            ("between 128 and 256 KiB", "x" * 151854, "a", "XMPP_SERVERS"),
            ("over 256 KiB", "x" * 300000, "a", "XMPP_SERVERS"),
            # Fewer characters than the limit's bytes: counted in bytes.
            ("two-byte characters", "x:a", "\u00e9" * (auth_max // 2 + 1),
             "BRIDGE_AUTH_PASSWORD"),
        ]
        environ = self.settings(PATH=os.pathsep.join([
            os.path.join(TMP, "fake-bin"), os.path.join(TMP, "fast-bin"),
            "/usr/bin", "/bin"]))
        for name, xmpp, auth, refused in cases:
            with self.subTest(name):
                with open(os.path.join(TMP, "fake-output"), "wb") as f:
                    f.write(("XMPP_SERVERS=%s\nBRIDGE_AUTH_PASSWORD=%s\n" %
                             (xmpp, auth)).encode())
                run = self.entrypoint(environ)
                latin1 = (xmpp.encode().decode("latin-1"),
                          auth.encode().decode("latin-1"))
                if refused is None:
                    self.assertBridgeGot(run, *latin1)
                    continue
                self.assertEqual(run.returncode, 3, run.err)
                self.assertIsNone(run.bridge)
                self.assertEqual(run.sleeps, [])  # no run again
                size = len(dict(zip(("XMPP_SERVERS", "BRIDGE_AUTH_PASSWORD"),
                                    latin1))[refused])
                self.assertEqual(run.err, (
                    "entrypoint: %s is %d bytes long, over the %d bytes Linux "
                    "passes on in one environment variable: the bridge is not "
                    "started\n" % (refused, size, 131072 - len(refused) - 2)))

    def test_usage_errors_start_nothing(self):
        no_vindle = os.path.join(TMP, "nowhere") + ":/usr/bin:/bin"
        cases = [
            # name, settings, command, status
            ("no command", {}, [], 2),
            ("zero attempts", {"VINDLE_ENTRYPOINT_ATTEMPTS": "0"}, None, 2),
            ("attempts not a number",
             {"VINDLE_ENTRYPOINT_ATTEMPTS": "$(touch m-a)"}, None, 2),
            ("a leading zero", {"VINDLE_ENTRYPOINT_ATTEMPTS": "08"}, None, 2),
            ("too many attempts",
             {"VINDLE_ENTRYPOINT_ATTEMPTS": "1000"}, None, 2),
            ("a negative wait", {"VINDLE_ENTRYPOINT_WAIT": "-1"}, None, 2),
            ("a fractional wait", {"VINDLE_ENTRYPOINT_WAIT": "1.5"}, None, 2),
            ("vindle not on PATH", {"PATH": no_vindle}, None, 127),
        ]
        self.serve(Reply(200, directory(("a", [("x", MATCHING)])), JSON))
        for name, extra, command, status in cases:
            with self.subTest(name):
                run = self.entrypoint(self.settings(**extra), command)
                self.assertEqual(run.returncode, status, run.err)
                self.assertRegex(run.err, r"^entrypoint: .+\n$")
                self.assertIsNone(run.bridge)
                self.assertEqual(run.left, set())
        self.assertEqual(W.directory.requests, [])  # vindle never ran

    def test_documents_show_the_tested_code(self):
        # README.md and the man page show read_result as the file has it.
        with open(ENTRYPOINT) as f:
            code = f.read()
        with open(os.path.join(ROOT, "README.md")) as f:
            readme = f.read()
        section = readme.split("## Reading the result in a shell entrypoint",
                               1)[1].split("\n## ", 1)[0]
        shown = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
        with open(os.path.join(ROOT, "doc", "vindle.1")) as f:
            page = f.read()
        examples = page.split(".SH EXAMPLES", 1)[1].split(".SH ", 1)[0]
        roff = re.search(r"\.nf\n\.ft CR\n(.*?)\.ft\n\.fi\n", examples,
                         re.S).group(1)
        unroffed = doc_text.unroff(roff)
        for where, text in (("README.md", shown), ("vindle.1", unroffed)):
            with self.subTest(where):
                self.assertIn("read_result() {", text)
                self.assertIn(text, code)


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in ("dash", "bash"):
        sys.exit("usage: entrypoint_test.py dash|bash [unittest arguments]")
    SHELL = sys.argv[1]
    netns.enter()
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
