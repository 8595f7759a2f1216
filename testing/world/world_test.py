#!/usr/bin/env python3
"""The world's own cases: the scripted server's answers, the certificates and
the name servers, as the tests that use them rely on them.

Runs inside a namespace of its own (root), like every test that serves.
"""

import base64
import errno
import gzip
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import world  # noqa: E402
from world import Reply, ScriptedServer, netns  # noqa: E402

CERTS = None
TMP = None


def setUpModule():
    global CERTS
    CERTS = world.mint(os.path.join(TMP, "certs"))


def exchange(port, request, tls=None, host="127.0.0.1"):
    """Sends `request` and returns every byte that comes back until the
    server closes or resets the connection (or 2 s of silence). A server
    that resets at once may do so before the client has seen its connection
    made, or while it sends: that too is an answer of no bytes."""
    out = b""
    s = None
    try:
        s = socket.create_connection((host, port), timeout=2)
        if tls:
            s = tls.wrap_socket(s, server_hostname=tls.name)
        s.sendall(request)
        while True:
            data = s.recv(65536)
            if not data:
                break
            out += data
    except (socket.timeout, ConnectionResetError, BrokenPipeError):
        pass
    finally:
        if s is not None:
            s.close()
    return out


def get(path="/d", headers=b""):
    return (b"GET " + path.encode() + b" HTTP/1.1\r\nHost: h\r\n" + headers +
            b"Connection: close\r\n\r\n")


class ScriptedServerTest(unittest.TestCase):
    def answer(self, script, request=None):
        s = ScriptedServer(script=script)
        try:
            return exchange(s.port, request or get()), s.requests
        finally:
            s.stop()

    def test_responses(self):
        doc = b'{"clusters":[]}'
        cases = [
            # name, response, wanted bytes (whole answer)
            ("plain", {"body": "doc"},
             b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ndoc"),
            ("status and headers", {"status": 503, "headers": [
                ["Retry-After", "1"], ["X-Port", "{port}"]], "body": ""},
             None),
            ("no content", {"status": 204}, b"HTTP/1.1 204 No Content\r\n\r\n"),
            ("unknown status", {"status": 599, "body": "x"},
             b"HTTP/1.1 599 Answer\r\nContent-Length: 1\r\n\r\nx"),
            ("b64 and repeat", {"body_b64": base64.b64encode(b"ab").decode(),
                                "repeat": 3},
             b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nababab"),
            ("chunked", {"body": "hello", "length": "chunked"},
             b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"5\r\nhello\r\n0\r\n\r\n"),
            ("no length", {"body": "hi", "length": "none"},
             b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhi"),
            ("wrong length", {"body": "hi", "length": 9},
             b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhi"),
            ("truncated", {"body": "hello", "truncate": 2},
             b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe"),
            ("held", {"body": "hello", "hold": [2, 0.01]},
             b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
            ("raw", {"action": "raw", "raw_b64":
                     base64.b64encode(b"HTTP/1.0 200\r\n\r\n").decode()},
             b"HTTP/1.0 200\r\n\r\n"),
            ("close", {"action": "close"}, b""),
            ("reset", {"action": "reset"}, b""),
        ]
        for name, resp, want in cases:
            with self.subTest(name):
                got, _ = self.answer({"default": resp})
                if want is None:
                    self.assertRegex(got, rb"^HTTP/1.1 503 Service Unavailable"
                                          rb"\r\nRetry-After: 1\r\nX-Port: "
                                          rb"\d+\r\nContent-Length: 0\r\n\r\n$")
                else:
                    self.assertEqual(got, want)
        for enc, decode in (("gzip", gzip.decompress),
                            ("deflate", lambda b: zlib.decompress(b, -15))):
            with self.subTest(enc):
                got, _ = self.answer({"default": {"body": doc.decode(),
                                                  "encode": enc}})
                self.assertEqual(decode(got.split(b"\r\n\r\n", 1)[1]), doc)

    def test_routes_sequences_and_the_request_log(self):
        log = os.path.join(CERTS.dir, "requests.log")
        s = ScriptedServer(script={"routes": {"/a": [{"body": "1"},
                                                     {"body": "2"}]}},
                           log_path=log)
        try:
            bodies = [exchange(s.port, get(p)).split(b"\r\n\r\n", 1)[1]
                      for p in ("/a", "/a?q=1", "/a", "/b")]
            self.assertEqual(bodies, [b"1", b"2", b"2", b"not found"])
            self.assertEqual([(r.target, r.connection) for r in s.requests],
                             [("/a", 1), ("/a?q=1", 2), ("/a", 3), ("/b", 4)])
            with open(log) as f:
                self.assertEqual(f.read().split("\n")[:5], [
                    "REQUEST GET /a 1 HTTP/1.1", "H Host\th",
                    "H Connection\tclose", "END", "REQUEST GET /a?q=1 2 HTTP/1.1"])
        finally:
            s.stop()

    def test_callable_scripts_and_required_header(self):
        script = {"default": {"requires_header": "X-Auth-Token",
                              "body": "doc"}}
        for name, headers, status in (("token", b"X-Auth-Token: k\r\n", 200),
                                      ("none", b"", 401),
                                      ("empty", b"X-Auth-Token: \r\n", 401)):
            with self.subTest(name):
                got, reqs = self.answer(script, get(headers=headers))
                self.assertTrue(got.startswith(b"HTTP/1.1 %d " % status), got)
        got, reqs = self.answer(
            lambda r: Reply(302, headers={"Location": r.path + "/next"}))
        self.assertIn(b"\r\nLocation: /d/next\r\n", got)
        self.assertEqual(reqs[0].header("host"), "h")
        self.assertEqual(reqs[0].names(), ["host", "connection"])

    def test_on_connect(self):
        for how in ("close", "reset"):
            with self.subTest(how):
                got, reqs = self.answer({"on_connect": how})
                self.assertEqual((got, reqs), (b"", []))


class CertsTest(unittest.TestCase):
    def handshake(self, cert, name, trust="ca"):
        """Returns None when a client trusting `trust` accepts `cert` for
        `name`, else the verification error."""
        s = ScriptedServer(cert=CERTS.pair(cert), script={"default": {}})
        ctx = ssl.create_default_context(cafile=CERTS.pem(trust))
        ctx.name = name
        try:
            exchange(s.port, get(), tls=ctx)
            return None
        except ssl.SSLCertVerificationError as e:
            return e.verify_message
        finally:
            s.stop()

    def test_certificates(self):
        cases = [
            # certificate, name, trusted, wanted error (None: accepted)
            ("good", "directory.test", "ca", None),
            ("good", "localhost", "ca", None),
            ("good", "127.0.0.1", "ca", None),
            ("expired", "localhost", "ca", "certificate has expired"),
            ("wrongname", "localhost", "ca", "Hostname mismatch, certificate "
             "is not valid for 'localhost'."),
            ("untrusted", "localhost", "ca", "self-signed certificate"),
            ("rogue", "untrusted.test", "ca", "unable to get local issuer "
             "certificate"),
            ("rogue", "untrusted.test", "rogue-ca", None),
        ]
        for cert, name, trust, want in cases:
            with self.subTest(cert=cert, name=name):
                self.assertEqual(self.handshake(cert, name, trust), want)


class SynDropTest(unittest.TestCase):
    def test_connect_is_never_answered(self):
        # The kernel's connect time-out, lowered in this namespace only.
        netns.set_syn_retries(1)
        listener = world.SynDropListener("127.0.0.1")
        try:
            s = socket.socket()
            s.settimeout(20)
            with self.assertRaises(TimeoutError) as caught:
                s.connect(("127.0.0.1", listener.port))
            self.assertEqual(caught.exception.errno, errno.ETIMEDOUT)
            s.close()
        finally:
            listener.close()


class NameServersTest(unittest.TestCase):
    def test_dnsmasq_recording_and_silent(self):
        log = os.path.join(CERTS.dir, "dnsmasq.log")
        d = world.Dnsmasq("127.0.0.53", records=[("x", "127.0.0.10")], log=log)
        rec = world.RecordingDns("127.0.0.55")
        silent = world.SilentDns("127.0.0.54")
        try:
            self.assertTrue(world.dns.query("127.0.0.55", "a.b", timeout=2))
            self.assertEqual(rec.received()[0][12:17], b"\x01a\x01b\x00")
            self.assertFalse(world.dns.query("127.0.0.54", "x", timeout=0.3))
            out = subprocess.run(
                ["getent", "hosts", "x"], stdout=subprocess.PIPE).stdout
            self.assertEqual(out.split(), [b"127.0.0.10", b"x"])
            self.assertIn(("A", "x"), d.queries())
        finally:
            d.close()
            rec.close()
            silent.close()


if __name__ == "__main__":
    netns.enter()
    TMP = tempfile.mkdtemp(prefix="vindle-world-test-")
    try:
        netns.Files(TMP, "127.0.0.1 localhost\n", "127.0.0.53")
        result = unittest.main(verbosity=2, exit=False).result
    finally:
        shutil.rmtree(TMP, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)
