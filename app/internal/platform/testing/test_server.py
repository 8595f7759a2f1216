#!/usr/bin/env python3
"""A scripted loopback HTTP(S) server for the client's tests.

    test_server.py --script FILE --log FILE [--cert PEM --key PEM] [--bind IP]

Listens on an ephemeral port of --bind (127.0.0.1 by default), prints the
port on standard output and serves until it is terminated. Without --cert it
speaks plain HTTP.

The script is JSON: {"routes": {"/path": [response, ...]}, "default":
response}. The n-th request for a path gets the n-th response of its list
(the last one again once the list runs out); a path without a route gets
"default" (a 404 when there is none). Paths are matched without the query.

"on_connect": "reset" or "close" ends every connection as soon as it is
made (after the TLS handshake), before reading anything.

A response is an object:
  "status"          status code (200)
  "headers"         [[name, value], ...], sent in order; "{port}" in a
                    value becomes the server's port
  "body"            text (sent as Latin-1 bytes), or "body_b64", or
                    "body_file" (a file's bytes)
  "repeat"          send the body this many times (1)
  "encode"          "gzip" or "deflate" (raw): compress the body first
  "length"          "auto" (Content-Length of the body, the default),
                    "none" (no length: the connection closes after the
                    body), "chunked", or a number (sent as Content-Length,
                    whatever the body is)
  "truncate"        send only this many bytes of the body, then close
                    (reset instead with "then": "reset")
  "action"          "hang": never answer; "close": close without an
                    answer; "reset": answer nothing and reset the
                    connection; "endless": a chunked body that never ends
                    (with "encode": one compressed stream, sent without
                    pause, that inflates to "body" over and over);
                    "raw": send "raw_b64" as it is and close
  "delay"           seconds to wait before answering

Every request is appended to the log before it is answered:
  REQUEST <method> <target> <connection number> <version>
  H <name>\t<value>           one per header line, in order
  END
"""

import argparse
import base64
import gzip
import json
import socket
import ssl
import struct
import sys
import threading
import time
import zlib

log_lock = threading.Lock()
count_lock = threading.Lock()
counts = {}
connections = [0]


def body_of(resp):
    if "body_file" in resp:
        with open(resp["body_file"], "rb") as f:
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


def pick(script, path):
    with count_lock:
        n = counts.get(path, 0)
        counts[path] = n + 1
    routes = script.get("routes", {})
    if path in routes:
        seq = routes[path]
        return seq[min(n, len(seq) - 1)]
    return script.get("default", {"status": 404, "body": "not found"})


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head, rest


def record(log_path, conn_no, head):
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    method = parts[0] if parts else ""
    target = parts[1] if len(parts) > 1 else ""
    version = parts[2] if len(parts) > 2 else ""
    out = ["REQUEST %s %s %d %s" % (method, target, conn_no, version)]
    for line in lines[1:]:
        name, _, value = line.partition(":")
        out.append("H %s\t%s" % (name, value.strip(" \t")))
    out.append("END")
    with log_lock:
        with open(log_path, "a", encoding="latin-1") as f:
            f.write("\n".join(out) + "\n")
    return method, target


def reset(conn):
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        struct.pack("ii", 1, 0))
    except OSError:
        pass
    conn.close()


def hang(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def answer(conn, resp, port):
    """Sends one response. Returns False when the connection must close."""
    if resp.get("delay"):
        time.sleep(float(resp["delay"]))
    action = resp.get("action")
    if action == "hang":
        hang(conn)
        return False
    if action == "close":
        return False
    if action == "reset":
        reset(conn)
        return False
    if action == "raw":
        conn.sendall(base64.b64decode(resp["raw_b64"]))
        return False
    status = int(resp.get("status", 200))
    reason = resp.get("reason", "Answer")
    body = body_of(resp)
    headers = list(resp.get("headers", []))
    length = resp.get("length", "auto")
    keep = True
    if action == "endless":
        headers.append(["Transfer-Encoding", "chunked"])
    elif length == "auto":
        headers.append(["Content-Length", str(len(body))])
    elif length == "none":
        keep = False
        headers.append(["Connection", "close"])
    elif length == "chunked":
        headers.append(["Transfer-Encoding", "chunked"])
    else:
        headers.append(["Content-Length", str(int(length))])
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    head += "".join("%s: %s\r\n" % (k, v.replace("{port}", str(port)))
                    for k, v in headers) + "\r\n"
    conn.sendall(head.encode("latin-1"))
    if action == "endless" and resp.get("encode"):
        gz = resp["encode"] == "gzip"
        c = zlib.compressobj(9, zlib.DEFLATED, 31 if gz else -15)
        raw = resp.get("body", " ").encode("latin-1") * int(resp.get("repeat", 1))
        # After a full flush nothing refers back: the block repeats cleanly.
        first = c.compress(raw) + c.flush(zlib.Z_FULL_FLUSH)
        start, block = (first[:10], first[10:]) if gz else (b"", first)
        block = block * max(1, 65536 // len(block))
        conn.sendall(b"%x\r\n%s\r\n" % (len(start), start) if start else b"")
        piece = b"%x\r\n%s\r\n" % (len(block), block)
        while True:
            conn.sendall(piece)
    if action == "endless":
        chunk = body or b" "
        piece = b"%x\r\n%s\r\n" % (len(chunk), chunk)
        while True:
            conn.sendall(piece)
            time.sleep(0.01)
    if "truncate" in resp:
        conn.sendall(body[: int(resp["truncate"])])
        if resp.get("then") == "reset":
            time.sleep(0.1)
            reset(conn)
        return False
    if length == "chunked":
        step = 4096
        for i in range(0, len(body), step):
            part = body[i:i + step]
            conn.sendall(b"%x\r\n%s\r\n" % (len(part), part))
        conn.sendall(b"0\r\n\r\n")
    else:
        conn.sendall(body)
    if isinstance(length, int) and length != len(body):
        return False
    return keep


def serve(raw, ctx, script, log_path, port):
    with count_lock:
        connections[0] += 1
        conn_no = connections[0]
    conn = raw
    try:
        # A head and its body go out in two writes: without this the second
        # waits for the client's delayed ACK (40 ms) on a kept connection.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ctx is not None:
            conn = ctx.wrap_socket(raw, server_side=True)
        if script.get("on_connect") == "reset":
            reset(conn)
            return
        if script.get("on_connect") == "close":
            return
        buf = b""
        while True:
            head, buf = read_head(conn, buf)
            if head is None:
                return
            _, target = record(log_path, conn_no, head)
            path = target.split("?", 1)[0]
            if not answer(conn, pick(script, path), port):
                return
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--script", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--bind", default="127.0.0.1")
    args = p.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.bind, 0))
    srv.listen(64)
    port = srv.getsockname()[1]
    print(port, flush=True)
    while True:
        raw, _ = srv.accept()
        threading.Thread(target=serve, args=(raw, ctx, script, args.log, port),
                         daemon=True).start()


if __name__ == "__main__":
    main()
