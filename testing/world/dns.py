"""Name servers of the test world, each on port 53 of one loopback address.

  dnsmasq_args()    the dnsmasq command line for a server with given records
  Dnsmasq           that dnsmasq, started and stopped
  RecordingDns      answers NXDOMAIN to every query and keeps every datagram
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
    """Answers NXDOMAIN to every query and keeps every datagram received.
    With `log`, the name of every question also goes there, one a line."""

    def __init__(self, listen, log=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((listen, 53))
        self.log = open(log, "a", encoding="latin-1") if log else None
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
    def nxdomain(data):
        """The answer to `data`: its ID and first question; QR and AA set,
        opcode and RD kept; RA set; RCODE 3 (NXDOMAIN)."""
        i = 12
        while i < len(data) and data[i] != 0:
            i += 1 + data[i]
        question = data[12:i + 5]
        flags = bytes([0x80 | (data[2] & 0x79) | 0x04, 0x80 | 3])
        return data[:2] + flags + b"\x00\x01" + b"\x00" * 6 + question

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            with self.lock:
                self.datagrams.append(data)
                if self.log and len(data) >= 12:
                    self.log.write(self.question_name(data) + "\n")
                    self.log.flush()
            if len(data) >= 12:
                self.sock.sendto(self.nxdomain(data), peer)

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
