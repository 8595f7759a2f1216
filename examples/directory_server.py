#!/usr/bin/env python3
"""Serves one JSON file as the cluster directory, over HTTPS on loopback.

    directory_server.py FILE CERT KEY PORTFILE

Answers GET /api/ServerCluster/clusters/ with FILE when the request carries
an X-Auth-Token header (401 without one, 404 for any other path). Listens on
a free port of 127.0.0.1 and writes that port to PORTFILE once it is ready.
For the demo only: it serves until it is killed.
"""

import os
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATH = "/api/ServerCluster/clusters/"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path != PATH:
            status, body = 404, b""
        elif not self.headers.get("X-Auth-Token"):
            status, body = 401, b""
        else:
            with open(self.server.document, "rb") as f:
                status, body = 200, f.read()
        head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" %
                (status, self.responses[status][0], len(body)))
        self.wfile.write(head.encode() + body)


def main():
    document, cert, key, portfile = sys.argv[1:5]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.document = document
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cert, key)
    server.socket = tls.wrap_socket(server.socket, server_side=True)
    tmp = portfile + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, portfile)
    server.serve_forever()


if __name__ == "__main__":
    main()
