#!/usr/bin/env python3
"""Black-box cases: build/vindle run as a user's script would run it.

Each process re-executes itself inside a namespace of its own and builds
the standard test world (testing/world): our own hosts file, resolver, trust
store, DNS servers and scripted HTTPS directory. Run one group by hand with

    VINDLE_BIN=build/vindle tests/e2e/e2e_test.py TypicalRun

A group (a TestCase class) is one ctest entry. Cases marked @slow (a class or
a method) wait on a deadline: each is an entry of its own, labelled "slow"
(and with the marker's extra labels), found by `e2e_test.py --ctest-list`
when CMake configures the build; a group's entry leaves its slow cases out.

Every run is checked for the common contract: exit status 0 (unless a signal
is the point of the case), every standard error line one JSON log line with
the right fields in the right order, and the API key nowhere on either stream.
"""

import datetime
import gzip
import json
import mmap
import os
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
from zoneinfo import ZoneInfo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "testing"))
import world  # noqa: E402
from world import Reply, directory, netns  # noqa: E402
import doc_text  # noqa: E402  (beside this file)

BIN = os.path.abspath(os.environ.get("VINDLE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "vindle"))

KEY = "k3y-" + secrets.token_hex(12)
URL = "https://directory.test/api/ServerCluster/clusters/"
PATH = "/api/ServerCluster/clusters/"
JSON = {"Content-Type": "application/json"}

TIME = r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"
LINE = re.compile(r'\{"level":"(info|warn|error)"(,"error":"(?:[^"\\]|\\.)*")?'
                  r',"time":"' + TIME + r'"(,"message":"(?:[^"\\]|\\.)+")?\}')

# The typical directory: cluster a with x and y, y's address matching.
TYPICAL_DOC = directory(("a", [("x", "x.media.example:443"),
                               ("y", "wss://bridge.orvel.test/ws")]))
TYPICAL_PATTERN = r"bridge\.orvel\.test"
TYPICAL_OUT = b"XMPP_SERVERS=x:a\nBRIDGE_AUTH_PASSWORD=a\n"
TYPICAL_LINES = [("info", None, "xmpp servers: [x:a]"),
                 ("info", None, "complete. exit")]

SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                            "valgrind.supp")

# VINDLE_E2E_SANITIZED=1: VINDLE_BIN is a sanitizer build (TSan), which
# reserves terabytes of address space, counts its shadow memory in the
# resident set and runs several times slower. The cases under an
# address-space limit run without it (the one that needs the limit is
# skipped), their peak memory is not checked, and a large body's decode may
# be cut by the request's deadline instead of ending as it would.
SANITIZED = os.environ.get("VINDLE_E2E_SANITIZED") == "1"

# VINDLE_E2E_EMULATED=1: VINDLE_BIN is built for another architecture and
# runs under qemu-user through binfmt_misc (the arm64 cross build). It is
# several times slower too, so a large body's decode may be cut by the
# deadline as under a sanitizer; the address-space limit and the peak-memory
# check stay (the emulator's own memory counts, well within both), except
# for the case whose limit is too small for the emulator to start in.
# The emulator hands the environment over with only the last of duplicate
# variables (vindle, like getenv, takes the first): no case here passes
# duplicates (a dict cannot), so none needs leaving out for that.
EMULATED = os.environ.get("VINDLE_E2E_EMULATED") == "1"
SLOWED = SANITIZED or EMULATED

# VINDLE_E2E_BACKGROUND_MIN_CPUS: the CPUs VINDLE_BIN's build needs to decode
# a large body on a thread of its own (CMake's VINDLE_BACKGROUND_MIN_CPUS; the
# TSan build's 1 has every large body decoded there). The thread's name:
BACKGROUND_MIN_CPUS = os.environ.get("VINDLE_E2E_BACKGROUND_MIN_CPUS")
WORKER = "vindle-body"

W = None  # the World, one per process


def setUpModule():
    global W
    if not os.access(BIN, os.X_OK):
        raise RuntimeError("no vindle binary at %s (set VINDLE_BIN)" % BIN)
    W = world.World()


def tearDownModule():
    if W:
        W.close()


def slow(*labels):
    """Marks a case (or every case of a class) as one that waits on a
    deadline: it runs as a ctest entry of its own, labelled e2e, slow and
    `labels`."""
    def mark(obj):
        obj.ctest_labels = ("slow",) + labels
        return obj
    return mark


class Re:
    """Compares equal to any text that it matches as a whole."""

    def __init__(self, pattern):
        self.rx = re.compile(pattern, re.S)

    def __eq__(self, other):
        return isinstance(other, str) and self.rx.fullmatch(other) is not None

    def __repr__(self):
        return "Re(%r)" % self.rx.pattern


class Outcome:
    def __init__(self, returncode, out, err, seconds):
        self.returncode, self.out, self.err = returncode, out, err
        self.seconds = seconds
        self.records = []  # list of [(key, value), ...] per line

    def lines(self):
        """(level, error or None, message or None) per log line."""
        return [(d["level"], d.get("error"), d.get("message"))
                for d in map(dict, self.records)]


def env(**kw):
    """The typical settings; a value of None leaves that variable out."""
    e = {"BRIDGE_WS_DOMAIN": TYPICAL_PATTERN,
         "BRIDGE_ORVEL_API": "directory.test",
         "BRIDGE_ORVEL_API_KEY": KEY,
         "TZ": "UTC"}
    e.update(kw)
    return {k: v for k, v in e.items() if v is not None}


class Case(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        W.reset()
        self.dns_before = len(W.dns_queries())

    def serve(self, body=None, status=200, headers=JSON, script=None):
        """Scripts directory.test (both ports)."""
        script = script or (lambda req: Reply(status, body or b"", headers))
        W.directory.reset(script)
        W.directory_8443.reset(script)

    def run_vindle(self, environ, args=(), stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE, wrapper=(), preexec_fn=None,
                   check_lines=True, key=KEY, watch=None):
        """Runs vindle with exactly `environ` and checks the common contract.
        `watch(process)`, when given, runs once vindle has started."""
        start = time.monotonic()
        p = subprocess.Popen(list(wrapper) + [BIN] + list(args), env=environ,
                             stdin=subprocess.DEVNULL, stdout=stdout,
                             stderr=stderr, preexec_fn=preexec_fn)
        for fd in (stdout, stderr):
            if isinstance(fd, int) and fd >= 0:
                os.close(fd)  # the child holds its own copy
        if watch:
            watch(p)
        out, err = p.communicate(timeout=60)
        o = Outcome(p.returncode, out or b"", err or b"",
                    time.monotonic() - start)
        for stream in (o.out, o.err):
            self.assertNotIn(key.encode(), stream, "the API key leaked")
        if check_lines and stderr == subprocess.PIPE:
            self.assertTrue(o.err == b"" or o.err.endswith(b"\n"), o.err)
            for raw in o.err.split(b"\n")[:-1]:
                text = raw.decode("utf-8")
                self.assertRegex(text, LINE.pattern + "$")
                self.assertIsNotNone(LINE.fullmatch(text), text)
                o.records.append(json.loads(text, object_pairs_hook=list))
        return o

    def assertOutcome(self, o, out, lines):
        self.assertEqual(o.returncode, 0, o.err)
        self.assertEqual(o.out, out)
        self.assertEqual(o.lines(), lines)

    def new_dns_queries(self):
        return W.dns_queries()[self.dns_before:]


class TypicalRun(Case):
    """The run of the overview, and what the process does with its streams."""

    def setUp(self):
        super().setUp()
        self.serve(TYPICAL_DOC)

    def test_typical_run(self):
        o = self.run_vindle(env())
        self.assertOutcome(o, TYPICAL_OUT, TYPICAL_LINES)
        self.assertEqual([d[0][0] for d in o.records], ["level", "level"])
        # One request, as the directory expects it.
        self.assertEqual(len(W.directory.requests), 1)
        req = W.directory.requests[0]
        self.assertEqual((req.method, req.path), ("GET", PATH))
        self.assertEqual(req.header("X-Auth-Token"), KEY)
        self.assertEqual(req.header("Accept-Encoding"), "gzip, deflate")
        self.assertEqual(req.header("Host"), "directory.test")
        self.assertRegex(req.header("User-Agent"), r"^[^/ ]+/[^ ]+ \(.+\)$")
        self.assertNotIn("accept", req.names())
        self.assertNotIn("authorization", req.names())
        # Both media servers were looked up, x first.
        self.assertEqual([q for q in self.new_dns_queries() if q[0] == "A"],
                         [("A", "x"), ("A", "y")])

    def test_arguments_are_ignored(self):
        for args in (["--help"], ["-v", "BRIDGE_CLUSTER_ID=b", "extra"]):
            with self.subTest(args=args):
                o = self.run_vindle(env(), args=args)
                self.assertOutcome(o, TYPICAL_OUT, TYPICAL_LINES)

    def test_both_streams_into_one_pipe(self):
        o = self.run_vindle(env(), stderr=subprocess.STDOUT, check_lines=False)
        self.assertEqual(o.returncode, 0)
        lines = o.out.split(b"\n")
        self.assertEqual(lines[:2], TYPICAL_OUT.split(b"\n")[:2])
        self.assertEqual(len(lines), 5, o.out)  # 2 results, 2 info, ""
        self.assertEqual(json.loads(lines[2])["message"], "xmpp servers: [x:a]")
        self.assertEqual(json.loads(lines[3])["message"], "complete. exit")

    def test_stdout_closed(self):
        o = self.run_vindle(env(), wrapper=["sh", "-c", 'exec "$0" >&-'])
        self.assertOutcome(o, b"", TYPICAL_LINES)

    def test_stderr_closed(self):
        o = self.run_vindle(env(), wrapper=["sh", "-c", 'exec "$0" 2>&-'])
        self.assertEqual((o.returncode, o.out, o.err), (0, TYPICAL_OUT, b""))

    def test_log_lines_never_go_to_a_socket(self):
        # With standard error closed at start, the next socket opened could
        # take its descriptor: the warn line of the failed lookup must not
        # reach the DNS server through it.
        self.serve(directory(("a", [("nope.test", ""), ("127.0.0.1", "")])))
        W.use_dns(world.RECORDING_DNS)
        before = len(W.recording_dns.received())
        o = self.run_vindle(env(BRIDGE_CLUSTER_ID="a"),
                            wrapper=["sh", "-c", 'exec "$0" 2>&-'])
        self.assertEqual(o.out, b"XMPP_SERVERS=127.0.0.1:a\n"
                                b"BRIDGE_AUTH_PASSWORD=a\n")
        sent = W.recording_dns.received()[before:]
        self.assertTrue(sent, "no query reached the DNS server")
        for datagram in sent:
            self.assertNotIn(b"level", datagram)

    def test_stdout_reader_gone_kills_with_sigpipe(self):
        r, w = os.pipe()
        os.close(r)
        o = self.run_vindle(env(), stdout=w)
        self.assertEqual(o.returncode, -signal.SIGPIPE, o.err)
        self.assertEqual(o.lines(), [])  # it died at the first result line

    def test_stderr_reader_gone_kills_with_sigpipe(self):
        for name, environ, out in (("config error", {}, b""),
                                   ("typical", env(), TYPICAL_OUT)):
            with self.subTest(name):
                r, w = os.pipe()
                os.close(r)
                o = self.run_vindle(environ, stderr=w)
                self.assertEqual(o.returncode, -signal.SIGPIPE)
                self.assertEqual(o.out, out)

    def test_sigpipe_ignored_at_start_means_write_failure(self):
        def ignore():
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        r, w = os.pipe()
        os.close(r)
        o = self.run_vindle(env(), stdout=w, preexec_fn=ignore)
        self.assertOutcome(o, b"", TYPICAL_LINES)

    def test_compressed_directory(self):
        deflate = zlib.compressobj(wbits=-15)
        raw = deflate.compress(TYPICAL_DOC) + deflate.flush()
        for encoding, body in (("gzip", gzip.compress(TYPICAL_DOC)),
                               ("deflate", raw)):
            with self.subTest(encoding):
                self.serve(body, headers=dict(JSON,
                                              **{"Content-Encoding": encoding}))
                o = self.run_vindle(env())
                self.assertOutcome(o, TYPICAL_OUT, TYPICAL_LINES)


def error_line(error, message):
    return [("error", error, message)]


def call_fail(cause, url=URL):
    return Re(re.escape('orvel api call fail Get "%s": ' % url) + cause)


def parse_fail(url, escape):
    return 'orvel api call fail parse "%s": invalid URL escape "%s"' % (
        url, escape)


WARN = [("warn", None, "could not add the bridge to any clusters. exit")]
REQUIRED = 'required environment variable \\"%s\\" is not set'


def redirects(n, then):
    """A chain of n redirects on directory.test, then `then`."""
    def script(req):
        if req.path == PATH:
            return Reply(302, headers={"Location": "/hop/1"})
        hop = int(req.path.rsplit("/", 1)[1])
        if hop < n:
            return Reply(307, headers={"Location": "/hop/%d" % (hop + 1)})
        return then
    return script


class Outcomes(Case):
    """Each way the run ends, as the last (and often only) log line shows it."""

    def check(self, environ, lines, requests, script=None, out=b""):
        self.serve(script=script)
        o = self.run_vindle(environ)
        self.assertOutcome(o, out, lines)
        self.assertEqual(len(W.directory.requests) +
                         len(W.directory_8443.requests), requests)
        self.assertLess(o.seconds, 5)
        return o

    def test_configuration_errors(self):
        msg = "could not get a configuration. exit"
        for name, environ, missing in (
            ("empty environment", {}, ["BRIDGE_WS_DOMAIN", "BRIDGE_ORVEL_API",
                                       "BRIDGE_ORVEL_API_KEY"]),
            ("no key", env(BRIDGE_ORVEL_API_KEY=None), ["BRIDGE_ORVEL_API_KEY"]),
            ("lower-case name", env(BRIDGE_WS_DOMAIN=None,
                                    bridge_ws_domain="x"), ["BRIDGE_WS_DOMAIN"]),
        ):
            with self.subTest(name):
                err = ("parse failed: env: " +
                       "; ".join('required environment variable "%s" is not set'
                                 % m for m in missing))
                o = self.check(environ, error_line(err, msg), 0)
                self.assertIn(REQUIRED % missing[0], o.err.decode())
                self.assertEqual(self.new_dns_queries(), [])

    def test_directory_failures(self):
        msg = "could not get a clusters information. exit"
        doc = TYPICAL_DOC
        cases = [
            # name, settings, script, error, requests
            ("no api", env(BRIDGE_ORVEL_API=""), None,
             "orvel api not configured", 0),
            ("no api and no key", env(BRIDGE_ORVEL_API="",
                                      BRIDGE_ORVEL_API_KEY=""), None,
             "orvel api not configured", 0),
            ("no key", env(BRIDGE_ORVEL_API_KEY=""), None,
             "orvel api key not configured", 0),
            ("401", env(), lambda r: Reply(401, b'{"clusters":[]}', JSON),
             "orvel api unauthorized 401", 1),
            ("503 with Retry-After", env(),
             lambda r: Reply(503, b"busy", {"Retry-After": "1"}),
             "orvel api returned 503", 1),
            ("429", env(), lambda r: Reply(429), "orvel api returned 429", 1),
            ("204", env(), lambda r: Reply(204), "orvel api returned 204", 1),
            ("404", env(), lambda r: Reply(404, doc, JSON),
             "orvel api returned 404", 1),
            ("empty body", env(), lambda r: Reply(200, b"", JSON),
             "decode response body failed: EOF", 1),
            ("cut-off body", env(), lambda r: Reply(200, doc[:40], JSON),
             "decode response body failed: unexpected EOF", 1),
            ("byte-order mark", env(),
             lambda r: Reply(200, b"\xef\xbb\xbf" + doc, JSON),
             Re(r"decode response body failed: invalid character .+"), 1),
            ("array", env(), lambda r: Reply(200, b"[]", JSON),
             Re(r"decode response body failed: .*array.*"), 1),
            ("number id", env(),
             lambda r: Reply(200, b'{"clusters":[{"id":7}]}', JSON),
             Re(r"decode response body failed: .*number.*"), 1),
            ("br", env(), lambda r: Reply(200, doc, dict(
                JSON, **{"Content-Encoding": "br"})),
             Re("orvel api call fail .+"), 1),
            ("bad gzip", env(), lambda r: Reply(200, b"not gzip", dict(
                JSON, **{"Content-Encoding": "gzip"})),
             Re("orvel api call fail (.*: )?gzip: invalid header"), 1),
            ("ten redirects", env(), redirects(9, Reply(302, headers={
                "Location": "/hop/99"})),
             # The URL is the chain's first or last; both are fair.
             Re(r'orvel api call fail Get "https://directory\.test/[^"]*": '
                r"stopped after 10 redirects"), 10),
            ("refused", env(BRIDGE_ORVEL_API="directory.test:9"), None,
             call_fail(".*connection refused",
                       "https://directory.test:9" + PATH), 0),
            ("unknown authority", env(BRIDGE_ORVEL_API="untrusted.test"), None,
             call_fail(".*certificate signed by unknown authority",
                       "https://untrusted.test" + PATH), 0),
            ("blank in host", env(BRIDGE_ORVEL_API="directory .test"), None,
             Re(re.escape('orvel api call fail parse "https://directory .test'
                          + PATH + '": ') + ".+"), 0),
            # A "%" that begins no escape, wherever it stands; in the host,
            # an escape of a byte no host name holds.
            ("bad escape in host", env(BRIDGE_ORVEL_API="directory%zz.test"),
             None, parse_fail("https://directory%zz.test" + PATH, "%zz"), 0),
            ("escaped blank in host", env(BRIDGE_ORVEL_API="directory%20.test"),
             None, parse_fail("https://directory%20.test" + PATH, "%20"), 0),
            ("bad escape in path", env(BRIDGE_ORVEL_API="directory.test/a%zz"),
             None, parse_fail("https://directory.test/a%zz" + PATH, "%zz"), 0),
            ("bad escape in query", env(BRIDGE_ORVEL_API="directory.test?q=%"),
             None, parse_fail("https://directory.test?q=%" + PATH, "%/a"), 0),
            ("bad escape in fragment",
             env(BRIDGE_ORVEL_API="directory.test#%zz"), None,
             parse_fail("https://directory.test#%zz" + PATH, "%zz"), 0),
            ("key with a line break", env(BRIDGE_ORVEL_API_KEY=KEY +
                                          "\r\nX-Injected: 1"), None,
             Re("orvel api call fail .*(X-Auth-Token.*invalid|invalid.*"
                "X-Auth-Token).*"), 0),
        ]
        for name, environ, script, err, requests in cases:
            with self.subTest(name):
                o = self.check(environ, error_line(err, msg), requests, script)
                self.assertEqual(self.new_dns_queries(), [])
                self.assertEqual(W.untrusted.requests, [])
                self.assertLess(o.seconds, 2)  # one attempt, no wait

    def test_compression_bomb_decodes_like_any_body(self):
        # 257 MiB of one unknown member in about 260 KB of raw DEFLATE: the
        # body has no cap of its own, and a value nobody reads is checked,
        # never held, so the directory after it decodes as usual.
        body = deflated((b'{"unknown":"', 1), (b"x", 257 << 20),
                        (b'",' + TYPICAL_DOC[1:], 1))
        self.assertLess(len(body), 300000)
        self.serve(body, headers=dict(JSON, **{"Content-Encoding": "deflate"}))
        o = self.run_vindle(env())
        if SLOWED and "deadline" in o.err.decode():
            return  # too slow for the deadline
        self.assertOutcome(o, TYPICAL_OUT, TYPICAL_LINES)
        self.assertEqual(len(W.directory.requests), 1)

    def test_null_directory_is_an_empty_one(self):
        self.check(env(), WARN, 1, lambda r: Reply(200, b"null", JSON))

    def test_selection_outcomes(self):
        doc = TYPICAL_DOC
        no_servers = directory(("a", []), ("c", []))
        cases = [
            # name, settings, directory, lines
            ("invalid pattern", env(BRIDGE_WS_DOMAIN="("), doc,
             error_line("couldn't find itself in the cluster err: "
                        "error parsing regexp: missing closing ): `(`",
                        "could not get a xmpp servers. exit")),
            ("invalid pattern, no media servers",
             env(BRIDGE_WS_DOMAIN="("), no_servers, WARN),
            ("nothing matches", env(BRIDGE_WS_DOMAIN="^nowhere$"), doc, WARN),
            ("empty directory", env(), b"{}", WARN),
            ("unknown ID", env(BRIDGE_CLUSTER_ID="A"), doc, WARN),
            ("ID-only clusters", env(BRIDGE_CLUSTER_ID="c,a"), no_servers, WARN),
            ("two empty IDs", env(BRIDGE_CLUSTER_ID=","), doc, WARN),
        ]
        for name, environ, body, lines in cases:
            with self.subTest(name):
                self.check(environ, lines, 1, lambda r: Reply(200, body, JSON))
                self.assertEqual(self.new_dns_queries(), [])  # no lookups

    def test_every_lookup_failing(self):
        body = directory(("a", [("nope.test", "bridge.orvel.test"),
                                ("h:1", ""), ("", ""), ("v6only.test", "")]))
        lines = [
            ("warn", "lookup nope.test on 127.0.0.53:53: no such host",
             "couldn't resolve ip address nope.test"),
            ("warn", None, "invalid xmpp server format: h:1:a"),
            ("warn", "lookup : no such host", "couldn't resolve ip address "),
            ("warn", Re(r"lookup v6only\.test( on 127\.0\.0\.53:53)?: .+"),
             "couldn't resolve ip address v6only.test"),
            ("error", "couldn't resolve any ip address",
             "could not delete duplicate xmpp servers. exit"),
        ]
        self.check(env(), lines, 1, lambda r: Reply(200, body, JSON))
        names = {q[1] for q in self.new_dns_queries()}
        self.assertEqual(names, {"nope.test", "v6only.test"})


class Selection(Case):
    """Selection by IDs, de-duplication and the request's URL forms."""

    def result(self, o):
        """(entries, IDs) from stdout, checked against the info lines."""
        self.assertEqual(o.returncode, 0)
        m = re.fullmatch(rb"XMPP_SERVERS=(.*)\nBRIDGE_AUTH_PASSWORD=(.*)\n",
                         o.out, re.S)
        self.assertIsNotNone(m, o.out)
        entries = m.group(1).decode().split(",")
        self.assertEqual(o.lines(), [
            ("info", None, "xmpp servers: [%s]" % " ".join(entries)),
            ("info", None, "complete. exit")])
        return entries, m.group(2).decode()

    def test_by_ids_in_configured_order(self):
        body = directory(("a", [("x", "x.example"), ("y", "y.example")]),
                         ("b", [("z", "z.example")]),
                         ("a", [("w", "w.example")]))
        self.serve(body)
        # An invalid pattern proves the pattern is not used with IDs.
        o = self.run_vindle(env(BRIDGE_CLUSTER_ID="b,a", BRIDGE_WS_DOMAIN="("))
        entries, ids = self.result(o)
        # y brings only x's address; w is in the second cluster "a".
        self.assertCountEqual(entries, ["z:b", "x:a"])
        self.assertEqual(ids, "b,a")

    def test_by_pattern_keeps_new_addresses(self):
        body = directory(
            ("a", [("x", "x.example"), ("two.test", "bridge.orvel.test")]),
            ("b", [("w", "bridge.orvel.test"), ("y", "bridge.orvel.test")]),
            ("c", [("z", "elsewhere")]))
        self.serve(body)
        o = self.run_vindle(env())
        entries, ids = self.result(o)
        # two.test brings .12 and .13, so w (.12) and y (x's .10) add nothing.
        self.assertCountEqual(entries, ["x:a", "two.test:a"])
        self.assertEqual(ids, "a,b")

    def test_ids_and_entries_pass_unchanged(self):
        cid = "a b;$(touch /tmp/pwned)'\""
        self.serve(directory((cid, [("x", "")])))
        o = self.run_vindle(env(BRIDGE_CLUSTER_ID=cid + "," + cid))
        self.assertEqual(self.result(o), (["x:" + cid], cid + "," + cid))

    def test_log_lines_escape_directory_texts(self):
        # A friendly name with control bytes and non-ASCII text reaches the
        # warn line escaped, and the line stays one JSON record. (A line
        # break would make the entry unusable before any lookup.)
        bad = "\u00e9vil\x01\t\"name\\"
        self.serve(directory(("a", [(bad, ""), ("x", "")])))
        o = self.run_vindle(env(BRIDGE_CLUSTER_ID="a"))
        self.assertEqual(o.out, TYPICAL_OUT)
        self.assertEqual(o.lines()[0], (
            "warn", Re(re.escape("lookup " + bad) + ".*"),
            "couldn't resolve ip address " + bad))
        self.assertIn('address \u00e9vil\\u0001\\t\\"name\\\\"}'.encode(),
                      o.err)
        self.assertEqual(o.lines()[1:], TYPICAL_LINES)

    def test_hosts_file_names_outside_dns_syntax(self):
        # The world's hosts file names two media servers by names no DNS
        # server is asked about: both resolve from there. A third such name,
        # which the hosts file lacks, fails as an unknown name. No query.
        media = "m\u00e9dia.test"
        self.serve(directory(("a", [(media, ""), ("ms+1.test", ""),
                                    ("ms+2.test", "")])))
        o = self.run_vindle(env(BRIDGE_CLUSTER_ID="a"))
        self.assertOutcome(
            o, ("XMPP_SERVERS=%s:a,ms+1.test:a\nBRIDGE_AUTH_PASSWORD=a\n"
                % media).encode(),
            [("warn", "lookup ms+2.test: no such host",
              "couldn't resolve ip address ms+2.test"),
             ("info", None, "xmpp servers: [%s:a ms+1.test:a]" % media),
             ("info", None, "complete. exit")])
        self.assertEqual(self.new_dns_queries(), [])

    def test_api_forms(self):
        doc = TYPICAL_DOC
        for name, api, server, path in (
            ("port", "directory.test:8443", W.directory_8443, PATH),
            ("path prefix", "directory.test/prefix", W.directory,
             "/prefix" + PATH),
            # Escapes that parse go out as before: decoded in the host, as
            # written in the path and query.
            ("escapes", "directory%2Etest/a%41%2F?q=%7E", W.directory,
             "/a%41%2F?q=%7E" + PATH),
        ):
            with self.subTest(name):
                self.serve(doc)
                o = self.run_vindle(env(BRIDGE_ORVEL_API=api))
                self.assertOutcome(o, TYPICAL_OUT, TYPICAL_LINES)
                self.assertEqual([r.path for r in server.requests], [path])

    def test_redirects(self):
        # Nine redirects are followed; the key stays with the directory's
        # origin and is not sent to another host.
        self.serve(script=redirects(8, Reply(302, headers={
            "Location": "https://other.test" + PATH})))
        W.other.reset(lambda r: Reply(200, TYPICAL_DOC, JSON))
        o = self.run_vindle(env())
        self.assertOutcome(o, TYPICAL_OUT, TYPICAL_LINES)
        self.assertEqual(len(W.directory.requests), 9)
        self.assertEqual([r.path for r in W.other.requests], [PATH])
        self.assertIsNone(W.other.requests[0].header("X-Auth-Token"))
        for r in W.directory.requests:
            self.assertEqual(r.header("X-Auth-Token"), KEY)


def chooses(*ids):
    """The outcome of a pattern that chooses the clusters `ids`, in document
    order (none: the run's warn line)."""
    return ("chooses", ",".join(ids))


def refused(kind):
    """The outcome of a pattern RE2 refuses, `kind` and the part at fault
    as the compile error gives them."""
    return ("refused", kind)


class ExamplePatterns(Case):
    """Every BRIDGE_WS_DOMAIN pattern the documents show, as shell words
    BRIDGE_WS_DOMAIN='...' (scripts/demo: its pattern='...'), run against the
    demo's directory (examples/directory.json): each chooses what the text
    beside it says."""

    FILES = ["README.md", "doc/vindle.1", "examples/Dockerfile",
             "scripts/demo"]

    # name, file, pattern, what the file says of it (words as a reader sees
    # them; the Dockerfile only runs the image with it), outcome.
    ROWS = [
        ("the demo", "scripts/demo",
         r"^wss://eu-west-[0-9]+[a-z]\.bridge\.example[:/]",
         "the pattern chooses clusters eu-west-1 and eu-west-2",
         chooses("eu-west-1", "eu-west-2")),
        ("the demo in the README", "README.md",
         r"^wss://eu-west-[0-9]+[a-z]\.bridge\.example[:/]",
         "pattern that chooses the clusters `eu-west-1` and `eu-west-2`",
         chooses("eu-west-1", "eu-west-2")),
        ("the README's image run", "README.md", r"\.bridge\.example[:/]",
         "This pattern chooses every cluster that has a media server in "
         "`bridge.example`",
         chooses("eu-west-1", "eu-west-2", "us-east-1")),
        ("the README's table: a host", "README.md",
         r"\.bridge\.example[:/]",
         r"`BRIDGE_WS_DOMAIN='\.bridge\.example[:/]'` | `eu-west-1`, "
         "`eu-west-2`, `us-east-1` |",
         chooses("eu-west-1", "eu-west-2", "us-east-1")),
        ("the README's table: the demo's", "README.md",
         r"^wss://eu-west-[0-9]+[a-z]\.bridge\.example[:/]",
         r"`BRIDGE_WS_DOMAIN='^wss://eu-west-[0-9]+[a-z]\.bridge\.example"
         "[:/]'` | `eu-west-1`, `eu-west-2` |",
         chooses("eu-west-1", "eu-west-2")),
        ("the README's table: one region", "README.md",
         r"^wss://us-east-1[a-z]\.bridge\.example[:/]",
         r"`BRIDGE_WS_DOMAIN='^wss://us-east-1[a-z]\.bridge\.example[:/]'`"
         " | `us-east-1` |",
         chooses("us-east-1")),
        ("the README's table: ending in $", "README.md",
         r"\.bridge\.example$",
         r"`BRIDGE_WS_DOMAIN='\.bridge\.example$'` | nothing",
         chooses()),
        ("the README's glob", "README.md", "*.bridge.example",
         "gives ``missing argument to repetition operator: `*` ``",
         refused("missing argument to repetition operator: `*`")),
        ("the README's fix for the glob", "README.md",
         r"\.bridge\.example[:/]",
         "(every media server in `bridge.example`)",
         chooses("eu-west-1", "eu-west-2", "us-east-1")),
        ("the README's pattern that ends in $", "README.md",
         r"\.bridge\.example$", "matches none",
         chooses()),
        ("the man page's host pattern", "doc/vindle.1",
         r"\.bridge\.example[:/]",
         "chooses every cluster that has a media server in bridge.example",
         chooses("eu-west-1", "eu-west-2", "us-east-1")),
        ("the man page's pattern that ends in $", "doc/vindle.1",
         r"\.bridge\.example$", "chooses none", chooses()),
        ("the man page's invalid pattern", "doc/vindle.1", "(",
         "gives couldn't find itself in the cluster err: error parsing "
         "regexp: missing closing ): `(`",
         refused("missing closing ): `(`")),
        ("the Dockerfile's run", "examples/Dockerfile",
         r"\.bridge\.example[:/]", "docker run",
         chooses("eu-west-1", "eu-west-2", "us-east-1")),
    ]

    @staticmethod
    def text(name):
        raw = doc_text.read(name)
        return doc_text.man_text(raw) if name.endswith(".1") else raw

    @classmethod
    def shown(cls, name):
        """The patterns `name` shows, in order."""
        word = r"^pattern='([^']*)'" if name == "scripts/demo" else \
            r"BRIDGE_WS_DOMAIN='([^']*)'"
        return re.findall(word, cls.text(name), re.M)

    def test_every_pattern_shown_has_a_row(self):
        for name in self.FILES:
            with self.subTest(name):
                self.assertCountEqual(
                    self.shown(name),
                    [row[2] for row in self.ROWS if row[1] == name])

    def test_each_chooses_what_its_text_says(self):
        self.serve(doc_text.read("examples/directory.json").encode())
        for name, file, pattern, says, (outcome, value) in self.ROWS:
            with self.subTest(name):
                self.assertIn(says, doc_text.prose(self.text(file)))
                o = self.run_vindle(env(BRIDGE_WS_DOMAIN=pattern))
                if outcome == "refused":
                    self.assertOutcome(o, b"", error_line(
                        "couldn't find itself in the cluster err: error "
                        "parsing regexp: " + value,
                        "could not get a xmpp servers. exit"))
                elif value:
                    self.assertRegex(o.out.decode(), "\nBRIDGE_AUTH_PASSWORD="
                                     + re.escape(value) + "\n$")
                else:
                    self.assertEqual(o.out, b"")
                    self.assertEqual(o.lines()[-1], (
                        "warn", None,
                        "could not add the bridge to any clusters. exit"))


class TimeZone(Case):
    """TZ shapes only the time field; the clock is the wall clock."""

    def times(self, environ, wrapper=()):
        before = int(time.time())
        o = self.run_vindle(environ, wrapper=wrapper)
        after = time.time()
        self.assertEqual(o.out, b"")
        self.assertEqual(len(o.records), 1)
        stamp = dict(o.records[0])["time"]
        parsed = datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00"))
        self.assertTrue(before <= parsed.timestamp() <= after, stamp)
        return stamp, parsed

    def offset(self, zone, at):
        if zone is None:
            return "Z"
        off = at.astimezone(ZoneInfo(zone)).utcoffset()
        minutes = int(off.total_seconds()) // 60
        if minutes == 0:
            return "Z"
        sign = "+" if minutes > 0 else "-"
        return "%s%02d:%02d" % (sign, abs(minutes) // 60, abs(minutes) % 60)

    def test_tz_values(self):
        for tz, zone in (("", None), ("UTC", None), ("Asia/Tokyo", "Asia/Tokyo"),
                         ("America/St_Johns", "America/St_Johns"),
                         (":Asia/Kolkata", "Asia/Kolkata"),
                         ("Europe/London", "Europe/London"),
                         ("<+0330>-3:30", "Asia/Tehran"),  # no DST since 2022
                         ("No/Such_Zone", None)):
            with self.subTest(tz=tz):
                stamp, parsed = self.times({"TZ": tz})
                self.assertTrue(stamp.endswith(self.offset(zone, parsed)), stamp)
                self.assertNotIn("+00:00", stamp)

    def test_local_zone_files(self):
        # Each run has a local zone file of its own (netns.local_zone): as
        # /etc/localtime itself, the zone database untouched; or copied over
        # the file /etc/localtime links to, which the database's UTC and
        # Universal link to as well. TZ empty is UTC either way.
        own = ("Australia/Adelaide", "link")
        copied = ("Asia/Kolkata", "target")
        for name, (zone, over), tz, want in (
                ("own file, TZ unset", own, None, "Australia/Adelaide"),
                ("own file, TZ empty", own, "", None),
                ("own file, TZ UTC", own, "UTC", None),
                ("own file, TZ a zone", own, "Asia/Kolkata", "Asia/Kolkata"),
                ("own file, TZ a rule", own, "<+0330>-3:30", "Asia/Tehran"),
                ("own file, TZ unknown", own, "No/Such_Zone", None),
                ("copied over the link, TZ unset", copied, None,
                 "Asia/Kolkata"),
                ("copied over the link, TZ empty", copied, "", None),
                ("copied over the link, TZ a zone", copied, "Asia/Tokyo",
                 "Asia/Tokyo")):
            with self.subTest(name):
                environ = {} if tz is None else {"TZ": tz}
                stamp, parsed = self.times(
                    environ, wrapper=netns.local_zone(zone, over))
                self.assertTrue(stamp.endswith(self.offset(want, parsed)),
                                stamp)


# An OpenSSL configuration that would leave only ciphers no server of the
# world offers: every handshake would fail.
OPENSSL_NO_COMMON_CIPHER = """openssl_conf = conf
[conf]
ssl_conf = ssl
[ssl]
system_default = tls
[tls]
CipherString = aNULL
Ciphersuites = TLS_AES_128_CCM_8_SHA256
"""


class Environment(Case):
    """Besides the four settings only TZ (TimeZone) and the trust store's
    two variables change what the tool does. Every other variable that a
    linked library would read (a key log it would write, a proxy it would
    ask, a configuration file it would load, resolver overrides, debug
    output) leaves the run exactly as it is without it."""

    PROXY = ("127.0.0.5", 3128)

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="environment-", dir=W.tmp)
        self.proxy = socket.socket()
        self.proxy.bind(self.PROXY)
        self.proxy.listen(16)

    def tearDown(self):
        self.proxy.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
        W.reset()

    def file(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def proxy_asked(self):
        """Whether a connection came to the proxy since the last call."""
        asked = False
        while select.select([self.proxy], [], [], 0)[0]:
            self.proxy.accept()[0].close()
            asked = True
        return asked

    def outcome(self, environ):
        """What a run shows: status, standard output, standard error with
        each time's date and clock left out (its zone kept), the questions
        dnsmasq got and the requests the directory got."""
        queries, requests = len(W.dns_queries()), len(W.directory.requests)
        o = self.run_vindle(environ)
        err = re.sub(rb'"time":"[0-9-]{10}T[0-9:]{8}', b'"time":"', o.err)
        return (o.returncode, o.out, err, W.dns_queries()[queries:],
                len(W.directory.requests) - requests)

    def test_other_variables_change_nothing(self):
        proxy = "http://%s:%d" % self.PROXY
        keys = os.path.join(self.tmp, "keys")
        # A zone database whose UTC is Asia/Kolkata's (env() sets TZ=UTC).
        zones = os.path.join(self.tmp, "zones")
        os.mkdir(zones)
        os.symlink("/usr/share/zoneinfo/Asia/Kolkata",
                   os.path.join(zones, "UTC"))
        cases = (
            ("TLS key log", {"SSLKEYLOGFILE": keys}, ""),
            ("proxies", {"http_proxy": proxy, "https_proxy": proxy,
                         "HTTPS_PROXY": proxy, "all_proxy": proxy,
                         "ALL_PROXY": proxy, "no_proxy": "", "NO_PROXY": ""},
             ""),
            ("OpenSSL configuration",
             {"OPENSSL_CONF": self.file("openssl.cnf",
                                       OPENSSL_NO_COMMON_CIPHER)},
             ""),
            ("search domain", {"LOCALDOMAIN": "one.test"}, ""),
            ("resolver options", {"RES_OPTIONS": "ndots:0"},
             "search one.test\n"),
            ("host aliases", {"HOSTALIASES": self.file("aliases", "x z\n")},
             ""),
            ("c-ares hosts file",
             {"CARES_HOSTS": self.file("hosts", "127.0.0.11 x\n")}, ""),
            ("zone database", {"TZDIR": zones}, ""),
            ("GnuTLS debug output", {"GNUTLS_DEBUG_LEVEL": "9"}, ""),
            ("Nettle debug output", {"NETTLE_FAT_VERBOSE": "1"}, ""),
            ("p11-kit debug output", {"P11_KIT_DEBUG": "all"}, ""),
        )
        for name, variables, resolv in cases:
            with self.subTest(name):
                world.netns.Files.write(
                    W.files.resolv,
                    "nameserver %s\n%s" % (world.DNS, resolv))
                self.serve(TYPICAL_DOC)
                plain = self.outcome(env())
                self.assertEqual(plain[:2], (0, TYPICAL_OUT))
                tried = self.outcome(env(**variables))
                written, asked = os.path.exists(keys), self.proxy_asked()
                if written:
                    os.unlink(keys)
                self.assertEqual(tried, plain)
                self.assertFalse(written, "the key log was written")
                self.assertFalse(asked, "the proxy was asked")

    def test_trust_store_variables_are_honoured(self):
        # untrusted.test's certificate is signed by a CA that only these
        # variables name; the system's trust store lacks it.
        W.untrusted.reset(lambda req: Reply(200, TYPICAL_DOC, JSON))
        ca = W.certs.pem("rogue-ca")
        store = world.trust_store(os.path.join(self.tmp, "store"), ca)
        unknown = error_line(
            call_fail(".*certificate signed by unknown authority",
                      "https://untrusted.test" + PATH),
            "could not get a clusters information. exit")
        for name, variables, out, lines in (
                ("neither", {}, b"", unknown),
                ("SSL_CERT_FILE", {"SSL_CERT_FILE": ca}, TYPICAL_OUT,
                 TYPICAL_LINES),
                ("SSL_CERT_DIR", {"SSL_CERT_DIR": store}, TYPICAL_OUT,
                 TYPICAL_LINES)):
            with self.subTest(name):
                o = self.run_vindle(env(BRIDGE_ORVEL_API="untrusted.test",
                                        **variables))
                self.assertOutcome(o, out, lines)


def gzipped(*parts, wbits=31):
    """gzip of the concatenation of `parts`, each (bytes, times)."""
    c = zlib.compressobj(9, zlib.DEFLATED, wbits)
    out = []
    for chunk, times in parts:
        per_block = max(1, (1 << 20) // len(chunk))
        block = chunk * per_block
        for _ in range(times // per_block):
            out.append(c.compress(block))
        out.append(c.compress(chunk * (times % per_block)))
    out.append(c.flush())
    return b"".join(out)


def deflated(*parts):
    """Raw DEFLATE of the concatenation of `parts`, each (bytes, times)."""
    return gzipped(*parts, wbits=-15)


class LargeBody(Case):
    """A directory past 1 MiB is decoded on a thread of its own when the
    process may use the CPUs the build asks for, on the transfer's thread
    otherwise, with the same outcome. The server holds the rest of the body
    back for a while after its first 1.5 MiB; meanwhile the test reads the
    names of vindle's threads (/proc/PID/task/*/comm)."""

    def test_decoded_by_the_worker_when_the_cpus_allow(self):
        if BACKGROUND_MIN_CPUS is None:
            self.skipTest("VINDLE_E2E_BACKGROUND_MIN_CPUS is not set")
        fillers = [("f%d" % i, [("m%d" % i, "wss://f%d.example/ws" % i)])
                   for i in range(20000)]
        doc = directory(("a", [("x", "x.media.example:443"),
                               ("y", "wss://bridge.orvel.test/ws")]),
                        *fillers)
        self.assertGreater(len(doc), 3 << 20)
        reply = dict(Reply(200, doc, JSON), hold=[3 << 19, 1.5])
        self.serve(script=lambda req: reply)
        names = set()

        def watch(p):
            task = "/proc/%d/task" % p.pid
            until = time.monotonic() + 60
            while p.poll() is None and time.monotonic() < until:
                try:
                    for t in os.listdir(task):
                        with open(os.path.join(task, t, "comm")) as f:
                            names.add(f.read().strip())
                except OSError:
                    pass  # a thread ended while it was read
                time.sleep(0.005)

        o = self.run_vindle(env(), watch=watch)
        self.assertOutcome(o, TYPICAL_OUT, TYPICAL_LINES)
        self.assertIn("vindle", names)  # the process was seen
        if len(os.sched_getaffinity(0)) >= int(BACKGROUND_MIN_CPUS):
            self.assertIn(WORKER, names)
        else:
            self.assertNotIn(WORKER, names)


# In a part list of Hostile.assert_stream: the time field of a log line.
ANY_TIME = object()


@slow("rlimit")
class Hostile(Case):
    """Answers of a broken or hostile directory, each a small gzip body that
    inflates to a lot, with the tool under an address-space limit standing
    in for a container's memory limit: every run ends with its JSON lines,
    exit 0, within the deadlines and well below the limit."""

    LIMIT = 4 << 30  # prlimit --as
    PEAK = 600 * 1000 * 1000  # most resident memory a run may use

    def run_limited(self, environ):
        rss = os.path.join(W.tmp, "peak-rss")
        # Lines of hundreds of megabytes are too much for the common
        # check's regular expression: each line is parsed as JSON instead.
        limit = [] if SANITIZED else ["prlimit", "--as=%d" % self.LIMIT]
        o = self.run_vindle(environ, check_lines=False, wrapper=[
            "/usr/bin/time", "-f", "%M", "-o", rss] + limit)
        with open(rss) as f:
            o.peak = int(f.read().split()[-1]) * 1024  # KiB
        self.assertTrue(o.err.endswith(b"\n"), o.err[-300:])
        for raw in o.err.split(b"\n")[:-1]:
            record = json.loads(raw, object_pairs_hook=list)
            self.assertIn([k for k, _ in record], [
                ["level", "time", "message"],
                ["level", "error", "time", "message"]])
            o.records.append(record)
        return o

    def test_running_out_of_memory_ends_in_the_error_line(self):
        # The chosen cluster's 16 media servers each have a 15 MiB name
        # (5 MiB of invalid UTF-8): within every limit of the tool, but more
        # than the 192 MiB of address space left to it (the typical run
        # needs less than 96 MiB). The allocation fails inside a stage, and
        # the run still ends with its one error line. The smaller the space,
        # the sooner it runs out: on a loaded machine 384 MiB took longer
        # than the request's 10 s deadline.
        if SANITIZED:
            self.skipTest("needs the address-space limit")
        if EMULATED:
            self.skipTest("the emulator cannot start in 192 MiB of address "
                          "space (its 128 MiB code buffer, its stack)")
        self.LIMIT = 192 << 20
        body = gzipped((b'{"clusters":[{"id":"a","mediaServers":[', 1),
                       (b'{"friendlyName":"' + b"\xff" * (5 << 20) +
                        b'","serverAddress":"wss://bridge.orvel.test"},', 16),
                       (b"{}]}]}", 1))
        self.serve(body, headers=dict(JSON, **{"Content-Encoding": "gzip"}))
        o = self.run_limited(env())
        self.assertEqual(o.returncode, 0, o.err[-300:])
        self.assertEqual(o.out, b"")
        self.assertEqual(len(o.lines()), 1, o.lines())
        level, error, message = o.lines()[0]
        self.assertEqual((level, error), ("error", "out of memory"))
        self.assertRegex(message, r"^could not .*\. exit$")

    def test_answers_that_used_to_exhaust_memory(self):
        mb = 1 << 20
        rest = TYPICAL_DOC[len(b'{"clusters": ['):]  # cluster a, then "]}"
        servers = b",".join(
            b'{"friendlyName":"x%d","serverAddress":"wss://bridge.orvel.test"}'
            % i for i in range(1000))
        unchosen = b'{"id":"b","mediaServers":[{"friendlyName":"'
        elsewhere = b'","serverAddress":"wss://elsewhere.test"}]},'
        chosen_x = (b'{"clusters":[{"id":"a","mediaServers":['
                    b'{"friendlyName":"x","serverAddress":"x.media.example"},'
                    b'{"friendlyName":"')
        chosen_end = b'","serverAddress":"wss://bridge.orvel.test"}]}]}'
        ok, result = ("info", None, "complete. exit"), TYPICAL_OUT
        fetch_failed = "could not get a clusters information. exit"
        held_too_much = ("error",
                         Re(r".*: decoded directory larger than 256 MiB"),
                         fetch_failed)
        too_large = ("error", Re(r"server list too large: .*"),
                     "could not get a xmpp servers. exit")
        cases = [
            # The body has no cap of its own: what matters is what is held.
            ("300 MB of blanks", [(b" ", 300 * mb)],
             ("error", "decode response body failed: EOF", fetch_failed),
             b""),
            ("a 200 MB friendlyName in a cluster not chosen",
             [(b'{"clusters":[' + unchosen, 1), (b"n", 200 * mb),
              (elsewhere + rest, 1)], ok, result),
            ("a 200 MB key", [(b'{"clusters":[{"', 1), (b"k", 200 * mb),
                              (b'":1},' + rest, 1)], ok, result),
            ("200 MB of invalid UTF-8 (600 MB decoded) in a cluster not "
             "chosen",
             [(b'{"clusters":[' + unchosen, 1), (b"\xff", 200 * mb),
              (elsewhere + rest, 1)], held_too_much, b""),
            ("5 MB of invalid UTF-8 (15 MB decoded) in a cluster not chosen",
             [(b'{"clusters":[' + unchosen, 1), (b"\xff", 5 * mb),
              (elsewhere + rest, 1)], ok, result),
            ("a 50 MB friendlyName in the chosen cluster",
             [(chosen_x, 1), (b"n", 50 * mb), (chosen_end, 1)], ok, result),
            # x comes first: writing the giant name's warn line may take
            # longer than the lookups' 5 s on a loaded machine.
            ("a 16,000,000-byte friendlyName in the chosen cluster",
             [(chosen_x, 1), (b"n", 16000000), (chosen_end, 1)], ok, result),
            ("20 media servers with 5 MB of invalid UTF-8 (15 MB decoded) "
             "each in a cluster not chosen",
             [(b'{"clusters":[{"id":"b","mediaServers":[', 1),
              (b'{"friendlyName":"' + b"\xff" * (5 * mb) + b'"},', 20),
              (b"{}]}," + rest, 1)], held_too_much, b""),
            # Enough to show that a dropped cluster keeps nothing (each
            # kept one would cost more than 30 bytes: 600 MB and more),
            # small enough to be read well within the request's 10 s on a
            # loaded machine (80 million took longer).
            ("20 million empty clusters before the chosen one",
             [(b'{"clusters":[', 1), (b"{},", 20 * mb), (rest, 1)], ok,
             result),
            ("a 1 MB cluster ID over 1,000 media servers",
             [(b'{"clusters":[{"id":"', 1), (b"i", mb),
              (b'","mediaServers":[' + servers + b"]}]}", 1)], too_large, b""),
            ("a 50 MB cluster ID over 1,000 media servers",
             [(b'{"clusters":[{"id":"', 1), (b"i", 50 * mb),
              (b'","mediaServers":[' + servers + b"]}]}", 1)], too_large,
             b""),
        ]
        for name, parts, last, out in cases:
            with self.subTest(name):
                self.serve(gzipped(*parts),
                           headers=dict(JSON, **{"Content-Encoding": "gzip"}))
                self.check_ends_well(self.run_limited(env()), last, out, name)

    def run_to_files(self, environ):
        """run_limited for answers whose output runs to gigabytes: standard
        output and error go to files (W.tmp/big-out, big-err), which
        assert_stream then reads piece by piece."""
        rss = os.path.join(W.tmp, "peak-rss")
        limit = [] if SANITIZED else ["prlimit", "--as=%d" % self.LIMIT]
        fds = [os.open(os.path.join(W.tmp, name),
                       os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
               for name in ("big-out", "big-err")]
        o = self.run_vindle(environ, check_lines=False, stdout=fds[0],
                            stderr=fds[1], wrapper=[
                                "/usr/bin/time", "-f", "%M", "-o", rss] + limit)
        with open(rss) as f:
            o.peak = int(f.read().split()[-1]) * 1024  # KiB
        return o

    def assert_stream(self, name, parts):
        """The file W.tmp/name holds exactly the concatenation of `parts`:
        each (bytes, times), a tuple of alternatives (bytes, ...), or
        ANY_TIME (the 20 bytes of a UTC time). Compared a few megabytes at a
        time; the API key is nowhere in it."""
        path = os.path.join(W.tmp, name)
        if os.path.getsize(path) == 0:
            self.assertEqual(parts, [], "%s is empty" % name)
            return
        with open(path, "rb") as f, \
                mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            self.assertEqual(m.find(KEY.encode()), -1, "the API key leaked")
            pos = 0
            for part in parts:
                if part is ANY_TIME:
                    self.assertRegex(m[pos:pos + 20].decode(), "^" + TIME)
                    pos += 20
                elif isinstance(part[1], bytes):  # alternatives
                    match = [a for a in part if m[pos:pos + len(a)] == a]
                    self.assertTrue(match, "%s at byte %d: %r, want one of %r"
                                    % (name, pos, m[pos:pos + 40], part))
                    pos += len(match[0])
                else:
                    unit, times = part
                    per = max(1, (4 << 20) // len(unit))
                    block = unit * per
                    while times:
                        n = min(times, per) * len(unit)
                        if m[pos:pos + n] != block[:n]:
                            self.fail("%s at byte %d: %r, want %r..." % (
                                name, pos, m[pos:pos + 40], block[:40]))
                        pos += n
                        times -= min(times, per)
            self.assertEqual(pos, len(m), "%s: %r after the end" % (
                name, m[pos:pos + 40]))

    def test_largest_texts_each_stage_holds(self):
        # Each case brings one stage after the decoder to the most it holds,
        # and the run stays below PEAK. What each stage holds at most:
        #   selection      the chosen records (<= 256 MiB, the decoder's
        #                  limit) + the entries (<= 256 MiB, kMaxEntryBytes):
        #                  a media server is freed once its entry is built,
        #                  each cluster ID moves into the ID list, and the
        #                  run gives up the directory to selection;
        #   de-duplication the entries (<= 256 MiB) + the chosen IDs and
        #                  one failed lookup's error, which names a host:
        #                  texts of the chosen records, together <= 256 MiB;
        #                  the host is a view of its entry, and the kept
        #                  entries are moved, not copied;
        #   log lines      a piece: at most 7 x 64 KiB escaped, whatever the
        #                  length of the error or message;
        #   result lines   the kept entries and IDs, written 64 KiB at a
        #                  time.
        # Worst case after decoding: 512 MiB = 537 MB, plus the process's
        # own 15 MB. The decode holds a long text once: the scanner's
        # buffer it was decoded into becomes the record's (Scanner::
        # TakeText), so the texts here are 240 MiB, near the decoder's
        # limit. Peak RSS per stage at 240 MiB (gdb breaks at each stage's
        # entry and resets VmHWM there; bench/stage-peaks, bench/README.md),
        # before the stages held each text once -> after:
        #   DEL name:   decode 769 -> 282, selection 517, de-duplication
        #               (the error and the line were escaped whole, six
        #               bytes per DEL: 2,028 MB at 160 MiB) -> 518 MB
        #   cluster ID: decode 769 -> 282, selection 769 -> 518 (the ID was
        #               copied into the ID list), de-duplication 769 -> 518
        #               (the kept entry was copied), result lines 518 MB
        #   250 names:  decode 543 -> 279, selection 539 -> 279 MB (the
        #               records and the entries side by side)
        if SLOWED:
            self.skipTest("texts of 240 MiB through every stage need the "
                          "tool at full speed within its deadlines")
        mb = 1 << 20
        big = 240 * mb
        x_first = (b'{"clusters":[{"id":"a","mediaServers":['
                   b'{"friendlyName":"x","serverAddress":"x.media.example"}')
        matching = b'","serverAddress":"wss://bridge.orvel.test"}'
        info = [(b'{"level":"info","time":"', 1), ANY_TIME,
                (b'","message":"xmpp servers: [x:a]"}\n'
                 b'{"level":"info","time":"', 1), ANY_TIME,
                (b'","message":"complete. exit"}\n', 1)]

        def unresolved(unit, times):
            return [(b'{"level":"warn","error":"lookup ', 1), (unit, times),
                    # Past the lookups' deadline on a very slow machine.
                    (b': no such host', b': i/o timeout'),
                    (b'","time":"', 1), ANY_TIME,
                    (b'","message":"couldn\'t resolve ip address ', 1),
                    (unit, times), (b'"}\n', 1)]

        cases = [
            # DEL stands for itself in JSON and takes six bytes escaped in a
            # log line: the warn line's error and message are 1.5 GB each.
            ("a 240 MiB friendlyName of DEL bytes after x",
             [(x_first + b',{"friendlyName":"', 1), (b"\x7f", big),
              (matching + b"]}]}", 1)],
             [(TYPICAL_OUT, 1)],
             unresolved(b"\\u007f", big) + info),
            # The entry and the ID list each hold the ID; both result lines
            # and the info line carry it.
            ("a 240 MiB cluster ID over one media server",
             [(b'{"clusters":[{"id":"', 1), (b"i", big),
              (b'","mediaServers":[{"friendlyName":"127.0.0.1' + matching +
               b"]}]}", 1)],
             [(b"XMPP_SERVERS=127.0.0.1:", 1), (b"i", big),
              (b"\nBRIDGE_AUTH_PASSWORD=", 1), (b"i", big), (b"\n", 1)],
             [(b'{"level":"info","time":"', 1), ANY_TIME,
              (b'","message":"xmpp servers: [127.0.0.1:', 1), (b"i", big),
              (b']"}\n{"level":"info","time":"', 1), ANY_TIME,
              (b'","message":"complete. exit"}\n', 1)]),
            # Records and entries both near 256 MiB: 250 names of 1 MiB.
            ("250 media servers named by 1 MiB each, after x",
             [(x_first, 1),
              (b',{"friendlyName":"' + b"n" * mb + matching, 250),
              (b"]}]}", 1)],
             [(TYPICAL_OUT, 1)],
             unresolved(b"n", mb) * 250 + info),
        ]
        for name, body, out, err in cases:
            with self.subTest(name):
                self.serve(gzipped(*body),
                           headers=dict(JSON, **{"Content-Encoding": "gzip"}))
                o = self.run_to_files(env())
                print("%s: peak RSS %.0f MB, %.1f s" % (
                    name, o.peak / 1e6, o.seconds), file=sys.stderr)
                self.assertEqual(o.returncode, 0)
                self.assert_stream("big-out", out)
                self.assert_stream("big-err", err)
                if not SANITIZED:
                    self.assertLess(o.peak, self.PEAK, "peak resident memory")
                self.assertLess(o.seconds, 10 + 5 + 2)  # both deadlines
            for f in ("big-out", "big-err"):
                os.remove(os.path.join(W.tmp, f))

    def test_endless_stream_of_empty_clusters(self):
        # Not compressed: "{}," back to back after the document's start,
        # for as long as the tool reads. A dropped cluster keeps nothing and
        # the body has no cap of its own: the request's deadline ends it.
        endless = {"status": 200, "headers": [list(kv) for kv in JSON.items()],
                   "prefix": b'{"clusters":[', "body_bytes": b"{},",
                   "action": "endless", "pause": 0}
        self.serve(script=lambda req: endless)
        o = self.run_limited(env())
        self.check_ends_well(o, (
            "error", "decode response body failed: context deadline exceeded",
            "could not get a clusters information. exit"), b"", "endless")

    def check_ends_well(self, o, last, out, name):
        # The figures, for the record (ctest -V shows them).
        print("%s: peak RSS %.0f MB, %.1f s, %s" % (
            name, o.peak / 1e6, o.seconds, o.lines()[-1][1]), file=sys.stderr)
        self.assertEqual(o.returncode, 0, o.err[-300:])
        cut_by_deadline = (
            "error", "decode response body failed: context deadline exceeded",
            "could not get a clusters information. exit")
        if SLOWED and o.lines()[-1] == cut_by_deadline:
            self.assertEqual(o.out, b"")  # too slow for the deadline
        else:
            self.assertEqual(o.out, out)
            self.assertEqual(o.lines()[-1], last)
        if not SANITIZED:
            self.assertLess(o.peak, self.PEAK, "peak resident memory")
        # Both deadlines; the stages between them have none, and TSan or the
        # emulator makes them several times slower (a cluster's server list
        # of 256 MiB took 8 to 22 s under TSan on two busy CPUs, worker or
        # not).
        self.assertLess(o.seconds, (10 + 5 + 2) * (3 if SLOWED else 1))


@slow("memcheck")
class Memcheck(Case):
    """The typical run and a failing one under valgrind: no leak, no error."""

    def test_under_valgrind(self):
        if EMULATED:
            self.skipTest("valgrind runs only the machine's own code")
        for name, environ, body in (
                ("typical", env(), TYPICAL_DOC),
                ("every lookup failing", env(),
                 directory(("a", [("nope.test", "bridge.orvel.test")])))):
            with self.subTest(name):
                self.serve(body)
                log = os.path.join(W.tmp, "valgrind-%d.log" % len(name))
                o = self.run_vindle(environ, wrapper=[
                    "valgrind", "--quiet", "--error-exitcode=99",
                    "--leak-check=full", "--show-leak-kinds=definite,indirect",
                    "--errors-for-leak-kinds=definite,indirect",
                    "--suppressions=" + SUPPRESSIONS,
                    "--log-file=" + log])
                with open(log) as f:
                    report = f.read()
                self.assertEqual(o.returncode, 0, report)
                self.assertEqual(report, "")
                self.assertEqual(o.lines()[-1][0],
                                 "info" if name == "typical" else "error")


@slow()
class Slow(Case):
    """Cases that wait on a deadline: each runs as its own ctest entry."""

    def test_silent_dns_server(self):
        body = directory(("a", [("127.0.0.1", "bridge.orvel.test"),
                                ("x", ""), ("y", ""), ("127.0.0.2", "")]))
        self.serve(body)
        W.use_dns(world.SILENT_DNS)
        o = self.run_vindle(env())
        self.assertEqual(o.returncode, 0)
        self.assertIn(o.out, (
            b"XMPP_SERVERS=127.0.0.1:a,127.0.0.2:a\nBRIDGE_AUTH_PASSWORD=a\n",
            b"XMPP_SERVERS=127.0.0.2:a,127.0.0.1:a\nBRIDGE_AUTH_PASSWORD=a\n"))
        timeout = r"lookup %s( on 127\.0\.0\.54:53)?: i/o timeout"
        self.assertEqual(o.lines()[:2], [
            ("warn", Re(timeout % "x"), "couldn't resolve ip address x"),
            ("warn", Re(timeout % "y"), "couldn't resolve ip address y")])
        self.assertEqual([l[0] for l in o.lines()[2:]], ["info", "info"])
        self.assertTrue(4.5 <= o.seconds < 8, o.seconds)

    def test_api_host_never_resolves(self):
        o = self.run_vindle(env(BRIDGE_ORVEL_API="nowhere.test"))
        self.assertOutcome(o, b"", error_line(
            Re("orvel api call fail (.*: )?context deadline exceeded"),
            "could not get a clusters information. exit"))
        self.assertTrue(9.5 <= o.seconds < 12, o.seconds)
        attempts = [q for q in self.new_dns_queries()
                    if q == ("A", "nowhere.test")]
        self.assertTrue(3 <= len(attempts) <= 5, attempts)

    def test_directory_never_answers(self):
        self.serve(script=lambda r: Reply(hang=True))
        o = self.run_vindle(env())
        self.assertOutcome(o, b"", error_line(
            call_fail(".*context deadline exceeded"),
            "could not get a clusters information. exit"))
        self.assertTrue(9.5 <= o.seconds < 12, o.seconds)
        self.assertEqual(len(W.directory.requests), 1)


def groups(base=Case):
    """Every TestCase class below `base`, in file order."""
    out = []
    for cls in base.__subclasses__():
        out += [cls] + groups(cls)
    return out


def cases():
    """(class, method name, labels or None) of every case, in file order."""
    out = []
    for cls in groups():
        for name in unittest.TestLoader().getTestCaseNames(cls):
            labels = getattr(getattr(cls, name), "ctest_labels", None)
            out.append((cls, name, labels or getattr(cls, "ctest_labels",
                                                     None)))
    return out


def ctest_list():
    """One line per ctest entry: name, selector and labels (","-separated),
    separated by spaces."""
    groups = []
    for cls, name, labels in cases():
        if labels:
            print("e2e.%s.%s %s.%s %s" % (cls.__name__, name, cls.__name__,
                                          name, ",".join(("e2e",) + labels)))
        elif cls.__name__ not in groups:
            groups.append(cls.__name__)
    for g in groups:
        print("e2e.%s %s e2e" % (g, g))


def suite(selectors):
    """The cases `selectors` name: a group runs its cases that are not
    slow (all of them when the whole group is marked slow); Group.test_name
    runs that case."""
    out = unittest.TestSuite()
    for cls, name, labels in cases():
        whole = "ctest_labels" in cls.__dict__
        for sel in selectors:
            if sel == "%s.%s" % (cls.__name__, name) or (
                    sel == cls.__name__ and (whole or not labels)):
                out.addTest(cls(name))
    return out


if __name__ == "__main__":
    if sys.argv[1:] == ["--ctest-list"]:
        ctest_list()
        sys.exit(0)
    netns.enter()
    selected = suite(sys.argv[1:]) if sys.argv[1:] else \
        unittest.TestLoader().loadTestsFromModule(sys.modules[__name__])
    if sys.argv[1:] and selected.countTestCases() == 0:
        sys.exit("no case matches %s" % " ".join(sys.argv[1:]))
    result = unittest.TextTestRunner(verbosity=2).run(selected)
    sys.exit(0 if result.wasSuccessful() else 1)
