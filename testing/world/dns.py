"""Name servers of the test world, each on port 53 of one loopback address.

  dnsmasq_args()    the dnsmasq command line for a server with given records
  Dnsmasq           that dnsmasq, started and stopped
  RecordingDns      keeps every datagram, with when it came; answers NXDOMAIN,
                    or as told for chosen names
  SilentDns         a bound socket nobody reads: queries are never answered

Port 53 needs root, so all of them belong inside the world's namespace
(netns.py).
"""

import socket
import subprocess
import threading
import time


def dnsmasq_args(listen, records=(), hosts_file=None, nxdomain_for=None,
                 log=None):
    """A dnsmasq that answers on `listen`:53 only, with no upstream server.

    records: (name, address) pairs; an IPv6 address alone makes a name with
    no A record. hosts_file: a hosts file whose names it serves as well.
    nxdomain_for: the domains whose unknown names do not exist ("test", say);
    any other unknown name is refused. By default (None) every unknown name,
    qualified or not, does not exist. log: a file that gets every query.
    """
    args = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
            "--no-resolv", "--no-poll", "--no-hosts", "--bind-interfaces",
            "--listen-address=" + listen, "--port=53", "--pid-file=",
            "--user=root", "--group=root"]
    if nxdomain_for is None:
        args += ["--local=/#/", "--local=//"]
    else:
        args += ["--local=/%s/" % d for d in nxdomain_for]
    if hosts_file:
        args.append("--addn-hosts=" + hosts_file)
    for name, address in records:
        args.append("--host-record=%s,%s" % (name, address))
    if log:
        args += ["--log-queries", "--log-facility=" + log]
    return args


def query(server, name, timeout=0.1):
    """Sends one A question for `name`; True when any answer came back."""
    q = (b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" +
         b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) +
         b"\x00\x00\x01\x00\x01")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(q, (server, 53))
        s.recvfrom(512)
        return True
    except OSError:
        return False
    finally:
        s.close()


class Dnsmasq:
    """dnsmasq_args() started; ready once it answers."""

    def __init__(self, listen, **kw):
        self.log = kw.get("log")
        self.proc = subprocess.Popen(dnsmasq_args(listen, **kw),
                                     stdin=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(200):
            if query(listen, "x"):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.close()
        raise RuntimeError("dnsmasq did not come up on %s" % listen)

    def queries(self):
        """(type, name) of every question seen so far, in order (with a
        log only)."""
        out = []
        with open(self.log) as f:
            for line in f:
                if " query[" in line:
                    kind, name = line.split("query[", 1)[1].split(" ")[:2]
                    out.append((kind.rstrip("]"), name))
        return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()


class RecordingDns:
    """Keeps every datagram received and answers it: NXDOMAIN unless
    `replies` says otherwise for its question's name.

    replies: {name: kind}, "*" for every other name; a kind is an IPv4
    address (one A record), "nodata" (NOERROR, no record), "servfail" or
    "none" (no answer at all). With `log`, every question also goes there,
    one a line: the time it came (CLOCK_MONOTONIC seconds), a blank, its
    name.
    """

    def __init__(self, listen, log=None, replies=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((listen, 53))
        self.log = open(log, "a", encoding="latin-1") if log else None
        self.replies = dict(replies or {})
        self.lock = threading.Lock()
        self.datagrams = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def question_name(data):
        i, labels = 12, []
        while i < len(data) and data[i] != 0:
            n = data[i]
            labels.append(data[i + 1:i + 1 + n].decode("latin-1"))
            i += 1 + n
        return ".".join(labels)

    @staticmethod
    def answer(data, rcode=3, address=None):
        """The answer to `data`: its ID and first question; QR and AA set,
        opcode and RD kept; RA set; `rcode` (3, NXDOMAIN, by default); an A
        record for the question's name when `address` is given."""
        i = 12
        while i < len(data) and data[i] != 0:
            i += 1 + data[i]
        question = data[12:i + 5]
        flags = bytes([0x80 | (data[2] & 0x79) | 0x04, 0x80 | rcode])
        records = b""
        if address:
            records = (b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" +
                       socket.inet_aton(address))
        counts = b"\x00\x01" + (b"\x00\x01" if address else b"\x00\x00")
        return data[:2] + flags + counts + b"\x00" * 4 + question + records

    def _reply(self, data):
        name = self.question_name(data)
        kind = self.replies.get(name, self.replies.get("*"))
        if kind is None:
            return self.answer(data)
        if kind == "none":
            return None
        if kind == "nodata":
            return self.answer(data, rcode=0)
        if kind == "servfail":
            return self.answer(data, rcode=2)
        return self.answer(data, rcode=0, address=kind)

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            at = time.monotonic()
            with self.lock:
                self.datagrams.append(data)
                if self.log and len(data) >= 12:
                    self.log.write("%.6f %s\n" % (at, self.question_name(data)))
                    self.log.flush()
            if len(data) >= 12:
                reply = self._reply(data)
                if reply is not None:
                    self.sock.sendto(reply, peer)

    def received(self):
        with self.lock:
            return list(self.datagrams)

    def close(self):
        self.sock.close()


class SilentDns:
    """A UDP socket bound to `listen`:53 that never reads what it is sent."""

    def __init__(self, listen):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((listen, 53))

    def close(self):
        self.sock.close()
