"""The scripted HTTP(S) directory server of the test world.

A ScriptedServer listens on one address and port (port 0: a free one) and
answers each request as its script says. It runs in the calling process (a
thread per connection); `cli.py serve` runs one as a process of its own.

The script is either a callable, `script(request) -> response`, or a dict
(the JSON form):

  {"routes": {"/path": [response, ...]}, "default": response,
   "on_connect": "reset" | "close"}

The n-th request for a path gets the n-th response of its list (the last one
again once the list runs out); a path without a route gets "default" (a 404
when there is none). Paths are matched without the query. "on_connect" ends
every connection as soon as it is made (after the TLS handshake), before
reading anything: "reset" with a TCP reset, "close" with an orderly close.

A response is a dict:
  "status"          status code (200); "reason" the reason phrase (the
                    usual one for the code, else "Answer")
  "headers"         [[name, value], ...], sent in order; "{port}" in a
                    value becomes the server's port
  "body"            text (sent as Latin-1 bytes), or "body_b64", or
                    "body_file" (a file's bytes; a relative path is taken
                    from the script file's folder), or "body_bytes" (bytes,
                    in-process scripts only)
  "repeat"          send the body this many times (1)
  "encode"          "gzip" or "deflate" (raw): compress the body first
  "length"          "auto" (Content-Length of the body, the default; none
                    for 1xx, 204 and 304), "none" (no length: the
                    connection closes after the body), "chunked", or a
                    number (sent as Content-Length, whatever the body is)
  "truncate"        send only this many bytes of the body, then close
                    (reset instead with "then": "reset")
  "hold"            [N, SECONDS]: send the head and the first N bytes of
                    the body, wait SECONDS, then send the rest
  "action"          "hang": never answer; "close": close without an
                    answer; "reset": answer nothing and reset the
                    connection; "endless": a chunked body that never ends
                    (with "encode": one compressed stream, sent without
                    pause, that inflates to "body" over and over);
                    "prefix" is sent once before the body repeats, and
                    "pause" is the wait between pieces of a body that is
                    not encoded (0.01 s; 0: back to back, 64 KiB a piece);
                    "raw": send "raw_b64" as it is and close
  "delay"           seconds to wait before answering
  "requires_header" a header name: a request without that header (or with
                    an empty value) gets "otherwise" instead (by default a
                    401 with an empty body)

Every request is recorded before it is answered: in `requests` (Request
objects) and, when a log path is given, appended to the log as
  REQUEST <method> <target> <connection number> <version>
  H <name>\t<value>           one per header line, in order
  END
Connections are numbered from 1 in the order they are accepted.
"""

import base64
import gzip
import os
import socket
import ssl
import struct
import threading
import time
import zlib
from http import HTTPStatus


class Request:
    """One request as the server read it."""

    def __init__(self, method, target, version, connection, headers):
        self.method, self.path, self.version = method, target, version
        self.target = target
        self.connection = connection
        self.headers = headers  # [(name, value)], in wire order

    def header(self, name):
        """The first value of header `name` (any case), or None."""
        vals = [v for k, v in self.headers if k.lower() == name.lower()]
        return vals[0] if vals else None

    def names(self):
        """Header names in lower case, in order."""
        return [k.lower() for k, _ in self.headers]


def Reply(status=200, body=b"", headers=None, hang=False):
    """A response for callable scripts: status, body bytes, headers (a dict
    or pairs), or a request that is never answered."""
    if hang:
        return {"action": "hang"}
    pairs = headers.items() if isinstance(headers, dict) else (headers or [])
    return {"status": status, "body_bytes": body,
            "headers": [[k, v] for k, v in pairs]}


def _body(resp, base_dir):
    if "body_bytes" in resp:
        body = resp["body_bytes"]
    elif "body_file" in resp:
        with open(os.path.join(base_dir, resp["body_file"]), "rb") as f:
            body = f.read()
    elif "body_b64" in resp:
        body = base64.b64decode(resp["body_b64"])
    else:
        body = resp.get("body", "").encode("latin-1")
    body = body * int(resp.get("repeat", 1))
    enc = resp.get("encode")
    if enc == "gzip":
        body = gzip.compress(body)
    elif enc == "deflate":
        c = zlib.compressobj(wbits=-15)
        body = c.compress(body) + c.flush()
    return body


def _reset(conn):
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        struct.pack("ii", 1, 0))
    except OSError:
        pass
    conn.close()


def _drain(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def _reason(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Answer"


class ScriptedServer:
    """See the module comment. `cert` is (certificate, key) or None for
    plain HTTP."""

    def __init__(self, bind="127.0.0.1", port=0, cert=None, script=None,
                 log_path=None, base_dir="."):
        self.bind, self.log_path, self.base_dir = bind, log_path, base_dir
        self.tls = None
        if cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(cert[0], cert[1])
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self.reset(script if script is not None else {})
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((bind, port))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def host_port(self):
        return "%s:%d" % (self.bind, self.port)

    def reset(self, script):
        """Takes a new script and forgets the requests seen so far."""
        if not callable(script):
            self._build_bodies(script)
        with self._lock:
            self.script = script
            self._counts = {}
            self._connections = 0
            self._requests = []

    def _build_bodies(self, script):
        """Builds every body of a dict script now, so that a big or
        compressed one costs the client no wait."""
        responses = [script.get("default") or {}]
        for seq in script.get("routes", {}).values():
            responses += seq
        responses += [r["otherwise"] for r in responses if "otherwise" in r]
        for resp in responses:
            if "_built" not in resp:
                resp["_built"] = _body(resp, self.base_dir)

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def stop(self):
        self._stopping.set()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()

    close = stop

    def serve_forever(self):
        self._thread.join()

    # The rest runs on the server's threads.

    def _accept(self):
        while not self._stopping.is_set():
            try:
                raw, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self._connections += 1
                number = self._connections
            threading.Thread(target=self._serve, args=(raw, number),
                             daemon=True).start()

    def _pick(self, script, request):
        if callable(script):
            return script(request)
        path = request.target.split("?", 1)[0]
        with self._lock:
            n = self._counts.get(path, 0)
            self._counts[path] = n + 1
        routes = script.get("routes", {})
        if path in routes:
            seq = routes[path]
            return seq[min(n, len(seq) - 1)]
        return script.get("default", {"status": 404, "body": "not found"})

    def _record(self, number, head):
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        method = parts[0] if parts else ""
        target = parts[1] if len(parts) > 1 else ""
        version = parts[2] if len(parts) > 2 else ""
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip(" \t")))
        request = Request(method, target, version, number, headers)
        with self._lock:
            self._requests.append(request)
            if self.log_path:
                out = ["REQUEST %s %s %d %s" % (method, target, number,
                                                version)]
                out += ["H %s\t%s" % kv for kv in headers]
                out.append("END")
                with open(self.log_path, "a", encoding="latin-1") as f:
                    f.write("\n".join(out) + "\n")
        return request

    def _serve(self, raw, number):
        conn = raw
        try:
            if self.tls is not None:
                conn = self.tls.wrap_socket(raw, server_side=True)
            script = self.script
            if not callable(script):
                if script.get("on_connect") == "reset":
                    _reset(conn)
                    return
                if script.get("on_connect") == "close":
                    return
            buf = b""
            while True:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                request = self._record(number, head)
                resp = self._pick(self.script, request)
                if (resp.get("requires_header") and
                        not request.header(resp["requires_header"])):
                    resp = resp.get("otherwise", {"status": 401})
                if not self._answer(conn, resp):
                    return
                if (request.header("Connection") or "").lower() == "close":
                    return
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _answer(self, conn, resp):
        """Sends one response. Returns False when the connection must
        close."""
        if resp.get("delay"):
            time.sleep(float(resp["delay"]))
        action = resp.get("action")
        if action == "hang":
            _drain(conn)
            return False
        if action == "close":
            return False
        if action == "reset":
            _reset(conn)
            return False
        if action == "raw":
            conn.sendall(base64.b64decode(resp["raw_b64"]))
            return False
        status = int(resp.get("status", 200))
        body = resp.get("_built")
        if body is None:
            body = _body(resp, self.base_dir)
        headers = list(resp.get("headers", []))
        length = resp.get("length", "auto")
        keep = True
        if action == "endless":
            headers.append(["Transfer-Encoding", "chunked"])
        elif length == "auto":
            if status >= 200 and status not in (204, 304):
                headers.append(["Content-Length", str(len(body))])
        elif length == "none":
            keep = False
            headers.append(["Connection", "close"])
        elif length == "chunked":
            headers.append(["Transfer-Encoding", "chunked"])
        else:
            headers.append(["Content-Length", str(int(length))])
        head = "HTTP/1.1 %d %s\r\n" % (status,
                                       resp.get("reason", _reason(status)))
        head += "".join("%s: %s\r\n" % (k, v.replace("{port}", str(self.port)))
                        for k, v in headers) + "\r\n"
        head = head.encode("latin-1")
        if action == "endless" and resp.get("encode"):
            # One compressed stream that inflates to "body" over and over:
            # after a full flush nothing refers back, so the block repeats.
            gz = resp["encode"] == "gzip"
            c = zlib.compressobj(9, zlib.DEFLATED, 31 if gz else -15)
            raw = (resp.get("body", " ").encode("latin-1") *
                   int(resp.get("repeat", 1)))
            first = c.compress(raw) + c.flush(zlib.Z_FULL_FLUSH)
            start, block = (first[:10], first[10:]) if gz else (b"", first)
            block = block * max(1, 65536 // len(block))
            conn.sendall(head + (b"%x\r\n%s\r\n" % (len(start), start)
                                 if start else b""))
            piece = b"%x\r\n%s\r\n" % (len(block), block)
            while not self._stopping.is_set():
                conn.sendall(piece)
            return False
        if action == "endless":
            prefix = resp.get("prefix", b"")
            if isinstance(prefix, str):
                prefix = prefix.encode("latin-1")
            conn.sendall(head + (b"%x\r\n%s\r\n" % (len(prefix), prefix)
                                 if prefix else b""))
            chunk = body or b" "
            pause = float(resp.get("pause", 0.01))
            if pause == 0:
                chunk = chunk * max(1, 65536 // len(chunk))
            piece = b"%x\r\n%s\r\n" % (len(chunk), chunk)
            while not self._stopping.is_set():
                conn.sendall(piece)
                if pause:
                    time.sleep(pause)
            return False
        if "truncate" in resp:
            conn.sendall(head + body[: int(resp["truncate"])])
            if resp.get("then") == "reset":
                time.sleep(0.1)
                _reset(conn)
            return False
        if length == "chunked":
            conn.sendall(head)
            step = 4096
            for i in range(0, len(body), step):
                part = body[i:i + step]
                conn.sendall(b"%x\r\n%s\r\n" % (len(part), part))
            conn.sendall(b"0\r\n\r\n")
        elif "hold" in resp:
            held, seconds = resp["hold"]
            conn.sendall(head + body[:int(held)])
            time.sleep(float(seconds))
            conn.sendall(body[int(held):])
        else:
            # One write: the head and the body leave together.
            conn.sendall(head + body)
        if isinstance(length, int) and length != len(body):
            return False
        return keep
