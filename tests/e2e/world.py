"""The private world the black-box cases run vindle in.

Everything lives in a network and mount namespace of its own: loopback only,
with this process's own /etc/hosts, /etc/resolv.conf, /etc/nsswitch.conf and
trust store (/etc/ssl/certs, which is where Debian's libcurl and OpenSSL read
their CA bundle and hashed directory) bind-mounted over the system's. vindle
then runs with its real, unmodified configuration paths.

Inside the namespace:
  127.0.0.1:443, :8443   directory.test   scripted HTTPS directory (trusted)
  127.0.0.3:443          other.test       scripted HTTPS server (trusted)
  127.0.0.2:443          untrusted.test   HTTPS with a certificate of an
                                          unknown authority
  127.0.0.53:53          dnsmasq          the names in DNS_RECORDS, every
                                          other name NXDOMAIN
  127.0.0.54:53          a DNS server that never answers
  127.0.0.55:53          a DNS server that answers NXDOMAIN to every query
                         and keeps every datagram it receives
"""

import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NS_MARK = "VINDLE_E2E_IN_NAMESPACE"

DNS = "127.0.0.53"
SILENT_DNS = "127.0.0.54"
RECORDING_DNS = "127.0.0.55"

HOSTS = """127.0.0.1 localhost
127.0.0.1 directory.test
127.0.0.2 untrusted.test
127.0.0.3 other.test
"""

# name -> IPv4 addresses ("::1" alone makes an IPv6-only name).
DNS_RECORDS = {
    "x": ["127.0.0.10"],
    "y": ["127.0.0.10"],
    "z": ["127.0.0.11"],
    "w": ["127.0.0.12"],
    "two.test": ["127.0.0.12", "127.0.0.13"],
    "v6only.test": ["::1"],
}


def enter_namespace():
    """Re-executes this script inside a fresh net+mount namespace (once)."""
    if os.environ.get(NS_MARK) == "1":
        return
    if os.geteuid() != 0:
        sys.exit("e2e: needs root for unshare --net --mount")
    env = dict(os.environ, **{NS_MARK: "1"})
    argv = ["unshare", "--net", "--mount", "--", sys.executable] + sys.argv
    os.execvpe("unshare", argv, env)


def _run(*cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(cmd), p.stdout.decode()))


def _openssl_ca(tmp, name):
    key, crt = os.path.join(tmp, name + ".key"), os.path.join(tmp, name + ".crt")
    _run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", crt,
         "-days", "2", "-subj", "/CN=" + name, "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign")
    return key, crt


def _openssl_leaf(tmp, name, ca, sans):
    key, csr = os.path.join(tmp, name + ".key"), os.path.join(tmp, name + ".csr")
    crt, ext = os.path.join(tmp, name + ".crt"), os.path.join(tmp, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(sans) + "\n"
                "extendedKeyUsage=serverAuth\n")
    _run("openssl", "req", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
         "-subj", "/CN=" + name)
    _run("openssl", "x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0],
         "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext)
    return key, crt


class Reply:
    """What the scripted server sends back for one request."""

    def __init__(self, status=200, body=b"", headers=None, hang=False):
        self.status, self.body, self.hang = status, body, hang
        self.headers = dict(headers or {})


class Request:
    def __init__(self, method, path, headers):
        self.method, self.path = method, path
        self.headers = headers  # list of (name, value), in wire order

    def header(self, name):
        vals = [v for k, v in self.headers if k.lower() == name.lower()]
        return vals[0] if vals else None

    def names(self):
        return [k.lower() for k, _ in self.headers]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        srv = self.server
        req = Request(self.command, self.path, list(self.headers.items()))
        with srv.lock:
            srv.requests.append(req)
        reply = srv.script(req)
        if reply.hang:
            srv.stopping.wait()
            self.close_connection = True
            return
        try:
            phrase = HTTPStatus(reply.status).phrase
        except ValueError:
            phrase = "Status"
        head = ["HTTP/1.1 %d %s" % (reply.status, phrase)]
        head += ["%s: %s" % kv for kv in reply.headers.items()]
        if reply.status != 204 and reply.status != 304:
            head.append("Content-Length: %d" % len(reply.body))
        # One write: headers and body leave together.
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode() +
                         reply.body)


class DirectoryServer(ThreadingHTTPServer):
    """HTTPS on loopback; `script(request) -> Reply` decides every answer."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, port, cert):
        super().__init__((addr, port), _Handler)
        self.tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.tls.load_cert_chain(cert[1], cert[0])
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.reset(lambda req: Reply(404))
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def reset(self, script):
        with self.lock:
            self.script = script
            self.requests = []

    def finish_request(self, request, client_address):
        request.settimeout(30)
        try:
            tls = self.tls.wrap_socket(request, server_side=True)
        except OSError:
            return  # the client refused our certificate, or went away
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-way is part of several cases

    def stop(self):
        self.stopping.set()
        self.shutdown()
        self.server_close()


class RecordingDns:
    """Answers NXDOMAIN to every query and keeps every datagram received."""

    def __init__(self, addr):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((addr, 53))
        self.lock = threading.Lock()
        self.datagrams = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            with self.lock:
                self.datagrams.append(data)
            if len(data) >= 12:
                # Same ID and question; QR, RD, RA set; RCODE 3 (NXDOMAIN).
                reply = data[:2] + b"\x81\x83" + data[4:6] + b"\0" * 6 + data[12:]
                self.sock.sendto(reply, peer)

    def received(self):
        with self.lock:
            return list(self.datagrams)

    def close(self):
        self.sock.close()


class World:
    """Set up once per test process, inside the namespace."""

    def __init__(self):
        if os.environ.get(NS_MARK) != "1":
            raise RuntimeError("World needs enter_namespace() first")
        self.tmp = tempfile.mkdtemp(prefix="vindle-e2e-")
        self._procs = []
        _run("ip", "link", "set", "lo", "up")
        _run("ip", "addr", "add", DNS + "/8", "dev", "lo")

        ca = _openssl_ca(self.tmp, "vindle-e2e-ca")
        rogue = _openssl_ca(self.tmp, "vindle-e2e-rogue-ca")
        leaf = _openssl_leaf(self.tmp, "directory.test", ca, [
            "DNS:directory.test", "DNS:other.test", "DNS:localhost",
            "IP:127.0.0.1"])
        rogue_leaf = _openssl_leaf(self.tmp, "untrusted.test", rogue,
                                   ["DNS:untrusted.test"])

        # Our own configuration files, mounted over the system's.
        certs = os.path.join(self.tmp, "certs")
        os.mkdir(certs)
        shutil.copy(ca[1], os.path.join(certs, "ca-certificates.crt"))
        _run("openssl", "rehash", certs)
        self.hosts = self._file("hosts", HOSTS)
        self.resolv = self._file("resolv.conf", "nameserver %s\n" % DNS)
        self.nsswitch = self._file("nsswitch.conf", "hosts: files dns\n")
        for src, dst in ((self.hosts, "/etc/hosts"),
                         (self.resolv, "/etc/resolv.conf"),
                         (self.nsswitch, "/etc/nsswitch.conf"),
                         (certs, "/etc/ssl/certs")):
            _run("mount", "--bind", src, dst)

        self.dns_log = os.path.join(self.tmp, "dnsmasq.log")
        args = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                "--no-resolv", "--no-hosts", "--bind-interfaces",
                "--listen-address=" + DNS, "--port=53", "--local=/#/",
                "--local=//", "--log-queries", "--log-facility=" + self.dns_log,
                "--pid-file=", "--user=root", "--group=root"]
        for name, addrs in DNS_RECORDS.items():
            for a in addrs:
                args.append("--host-record=%s,%s" % (name, a))
        self._procs.append(subprocess.Popen(args, stderr=subprocess.DEVNULL))
        self._wait_for_dns()

        # A DNS server that never answers: a bound socket nobody reads.
        self.silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.silent.bind((SILENT_DNS, 53))
        self.recording_dns = RecordingDns(RECORDING_DNS)

        self.directory = DirectoryServer("127.0.0.1", 443, leaf)
        self.directory_8443 = DirectoryServer("127.0.0.1", 8443, leaf)
        self.other = DirectoryServer("127.0.0.3", 443, leaf)
        self.untrusted = DirectoryServer("127.0.0.2", 443, rogue_leaf)
        self.servers = [self.directory, self.directory_8443, self.other,
                        self.untrusted]

    def _file(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def _wait_for_dns(self):
        import time
        q = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01x\x00\x00\x01\x00\x01"
        for _ in range(100):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(0.1)
            try:
                s.sendto(q, (DNS, 53))
                s.recvfrom(512)
                return
            except OSError:
                time.sleep(0.05)
            finally:
                s.close()
        raise RuntimeError("dnsmasq did not come up")

    def use_dns(self, server):
        """Points /etc/resolv.conf (as vindle sees it) at `server`."""
        with open(self.resolv, "w") as f:  # same inode: the mount follows
            f.write("nameserver %s\n" % server)

    def dns_queries(self):
        """The A and AAAA questions dnsmasq has seen so far, in order."""
        out = []
        with open(self.dns_log) as f:
            for line in f:
                if "query[A]" in line or "query[AAAA]" in line:
                    kind, name = line.split("query[", 1)[1].split(" ")[:2]
                    out.append((kind.rstrip("]"), name))
        return out

    def close(self):
        for s in self.servers:
            s.stop()
        for p in self._procs:
            p.send_signal(signal.SIGTERM)
            p.wait()
        self.silent.close()
        self.recording_dns.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def directory(*clusters, **extra):
    """A directory document: clusters as (id, [(friendlyName, serverAddress)])."""
    doc = {"clusters": [{
        "id": cid,
        "name": "cluster " + cid,
        "type": "media",
        "mediaServers": [{
            "mediaBridgesRestPaths": ["/colibri"],
            "friendlyName": name,
            "serverAddress": addr,
            "state": "ACTIVE",
        } for name, addr in servers],
    } for cid, servers in clusters]}
    doc.update(extra)
    return json.dumps(doc).encode()
