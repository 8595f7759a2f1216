"""Certificates for the test world, made with the openssl command.

mint(dir) writes, for two days from now (one PEM file and one key file per
name, "<name>.pem" and "<name>.key"):

  ca          the world's CA: trust it (SSL_CERT_FILE, or trust_store())
  good        signed by ca for every name the tests use: GOOD_NAMES
  expired     signed by ca for the same names, no longer valid
  wrongname   signed by ca for other.example only
  untrusted   self-signed, for the good names
  rogue-ca    another CA, trusted by nobody
  rogue       signed by rogue-ca for untrusted.test and 127.0.0.2

This is the only place in the project that makes certificates (with
`openssl req` and `openssl x509`): the C++ tests, the black-box cases, the
benchmarks and the demo all call mint() or `cli.py mint-certs DIR`.
"""

import os
import shutil
import subprocess

GOOD_NAMES = ["DNS:localhost", "DNS:directory.test", "DNS:api.directory.test",
              "DNS:other.test", "IP:127.0.0.1", "IP:127.0.0.2", "IP:127.0.0.3"]

_NEWKEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]


def _run(*cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        raise RuntimeError("%s failed:\n%s" %
                           (" ".join(cmd), p.stdout.decode("latin-1")))


class Certs:
    """Paths of what mint() made."""

    def __init__(self, directory):
        self.dir = directory
        self.ca = self.pem("ca")

    def pem(self, name):
        return os.path.join(self.dir, name + ".pem")

    def key(self, name):
        return os.path.join(self.dir, name + ".key")

    def pair(self, name):
        """(certificate, key) of `name`."""
        return self.pem(name), self.key(name)


def _ca(certs, name, subject):
    _run("openssl", "req", "-x509", *_NEWKEY, "-keyout", certs.key(name),
         "-out", certs.pem(name), "-days", "2", "-subj", "/CN=" + subject,
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def _leaf(certs, name, ca, names, days="2"):
    csr, ext = (os.path.join(certs.dir, name + s) for s in (".csr", ".ext"))
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" %
                ",".join(names))
    _run("openssl", "req", *_NEWKEY, "-keyout", certs.key(name), "-out", csr,
         "-subj", "/CN=" + name)
    _run("openssl", "x509", "-req", "-in", csr, "-CA", certs.pem(ca),
         "-CAkey", certs.key(ca), "-CAcreateserial", "-out", certs.pem(name),
         "-days", days, "-extfile", ext)
    os.unlink(csr)
    os.unlink(ext)


def mint(directory):
    """Makes every certificate above in `directory` (created if needed)."""
    os.makedirs(directory, exist_ok=True)
    certs = Certs(directory)
    _ca(certs, "ca", "vindle test CA")
    _leaf(certs, "good", "ca", GOOD_NAMES)
    # A negative validity puts the end a day in the past.
    _leaf(certs, "expired", "ca", GOOD_NAMES, days="-1")
    _leaf(certs, "wrongname", "ca", ["DNS:other.example"])
    _run("openssl", "req", "-x509", *_NEWKEY, "-keyout",
         certs.key("untrusted"), "-out", certs.pem("untrusted"), "-days", "2",
         "-subj", "/CN=localhost", "-addext",
         "subjectAltName=" + ",".join(GOOD_NAMES))
    _ca(certs, "rogue-ca", "vindle rogue CA")
    _leaf(certs, "rogue", "rogue-ca", ["DNS:untrusted.test", "IP:127.0.0.2"])
    return certs


def trust_store(directory, ca_pem):
    """Makes `directory` a trust store holding only `ca_pem`, in the layout
    of /etc/ssl/certs (the bundle ca-certificates.crt and hashed links), so
    it can be bind-mounted over the system's."""
    os.makedirs(directory, exist_ok=True)
    shutil.copy(ca_pem, os.path.join(directory, "ca-certificates.crt"))
    _run("openssl", "rehash", directory)
    return directory
