"""The standard world of the black-box cases: set up once per process,
inside the namespace (netns.enter() first).

  127.0.0.1:443, :8443   directory.test   scripted HTTPS directory (trusted)
  127.0.0.3:443          other.test       scripted HTTPS server (trusted)
  127.0.0.2:443          untrusted.test   HTTPS with a certificate of an
                                          unknown authority
  127.0.0.4:443          blackhole.test   a listener whose SYNs are dropped
  127.0.0.53:53          dnsmasq          the names in DNS_RECORDS, every
                                          other name NXDOMAIN
  127.0.0.54:53          a DNS server that never answers
  127.0.0.55:53          a DNS server that answers NXDOMAIN to every query
                         and keeps every datagram it receives

/etc/hosts is HOSTS, which also names 127.0.0.20 and 127.0.0.21 by names
no DNS server is asked about ("media.test" with an accented e, in UTF-8, and
"ms+1.test"); /etc/resolv.conf names 127.0.0.53 (use_dns() changes it), and
the trust store holds the world's CA alone; the built tool then runs with its
real, unmodified configuration paths.
"""

import json
import os
import shutil
import tempfile

from . import certs, dns, netns
from .server import Reply, ScriptedServer
from .syn_drop import SynDropListener

DNS = "127.0.0.53"
SILENT_DNS = "127.0.0.54"
RECORDING_DNS = "127.0.0.55"
SYN_DROP = "127.0.0.4"

HOSTS = """127.0.0.1 localhost
127.0.0.1 directory.test
127.0.0.2 untrusted.test
127.0.0.3 other.test
127.0.0.4 blackhole.test
127.0.0.20 m\u00e9dia.test
127.0.0.21 ms+1.test
"""

# name -> addresses ("::1" alone makes an IPv6-only name).
DNS_RECORDS = {
    "x": ["127.0.0.10"],
    "y": ["127.0.0.10"],
    "z": ["127.0.0.11"],
    "w": ["127.0.0.12"],
    "two.test": ["127.0.0.12", "127.0.0.13"],
    "v6only.test": ["::1"],
}


class World:
    def __init__(self):
        if not netns.inside():
            raise RuntimeError("World needs netns.enter() first")
        self.tmp = tempfile.mkdtemp(prefix="vindle-e2e-")
        self._closers = []
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _build(self):
        self.certs = certs.mint(os.path.join(self.tmp, "certs"))
        self.files = netns.Files(self.tmp, HOSTS, DNS, self.certs.ca)
        self.dns = dns.Dnsmasq(
            DNS, records=[(n, a) for n, addrs in DNS_RECORDS.items()
                          for a in addrs],
            log=os.path.join(self.tmp, "dnsmasq.log"))
        self._closers.append(self.dns)
        self.silent_dns = dns.SilentDns(SILENT_DNS)
        self._closers.append(self.silent_dns)
        self.recording_dns = dns.RecordingDns(RECORDING_DNS)
        self._closers.append(self.recording_dns)
        self.blackhole = SynDropListener(SYN_DROP, 443)
        self._closers.append(self.blackhole)

        good, rogue = self.certs.pair("good"), self.certs.pair("rogue")
        self.directory = ScriptedServer("127.0.0.1", 443, good)
        self.directory_8443 = ScriptedServer("127.0.0.1", 8443, good)
        self.other = ScriptedServer("127.0.0.3", 443, good)
        self.untrusted = ScriptedServer("127.0.0.2", 443, rogue)
        self.servers = [self.directory, self.directory_8443, self.other,
                        self.untrusted]
        self._closers += self.servers
        self.reset()

    def reset(self):
        """Every server back to 404 for everything, with no requests seen,
        and the resolver back on dnsmasq."""
        for s in self.servers:
            s.reset(lambda req: Reply(404))
        self.use_dns(DNS)

    def use_dns(self, server):
        """Points /etc/resolv.conf (as the tool sees it) at `server`."""
        self.files.use_nameserver(server)

    def dns_queries(self):
        """The A and AAAA questions dnsmasq has seen so far, in order."""
        return [q for q in self.dns.queries() if q[0] in ("A", "AAAA")]

    def close(self):
        for c in reversed(self._closers):
            c.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def directory(*clusters, **extra):
    """A directory document: clusters as (id, [(friendlyName,
    serverAddress)])."""
    doc = {"clusters": [{
        "id": cid,
        "name": "cluster " + cid,
        "type": "media",
        "mediaServers": [{
            "mediaBridgesRestPaths": ["/rest"],
            "friendlyName": name,
            "serverAddress": addr,
            "state": "ACTIVE",
        } for name, addr in servers],
    } for cid, servers in clusters]}
    doc.update(extra)
    return json.dumps(doc).encode()
