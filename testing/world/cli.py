#!/usr/bin/env python3
"""The test world from the command line, for C++ tests, benchmarks and the
demo (the Python harness imports the package instead). See README.md.

  cli.py mint-certs DIR
  cli.py trust-store DIR CA_PEM
  cli.py serve --script FILE [--log FILE] [--cert PEM --key PEM]
               [--bind IP] [--port N]
  cli.py dnsmasq --listen IP [--record NAME,ADDRESS]... [--hosts FILE]
               [--nxdomain-for DOMAIN]... [--log FILE]
  cli.py record-dns IP LOG [--reply NAME=KIND]...
  cli.py silent-dns IP
  cli.py syn-drop [--bind IP] [--port N]
  cli.py net-up [-- COMMAND...]
  cli.py local-zone --over link|target ZONE -- COMMAND...
  cli.py run [--hosts FILE] [--nameserver IP] [--trust CA_PEM]
               [--syn-retries N] -- COMMAND...

Servers print their port (or "ready") on a line of standard output once they
take requests, then serve until they are terminated (SIGTERM).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from world import certs, dns, netns, server, syn_drop  # noqa: E402


def _ready(text):
    sys.stdout.write("%s\n" % text)
    sys.stdout.flush()


def _wait():
    signal.sigwait([signal.SIGTERM, signal.SIGINT])


def mint_certs(a):
    certs.mint(a.dir)


def trust_store(a):
    certs.trust_store(a.dir, a.ca)


def serve(a):
    with open(a.script, encoding="utf-8") as f:
        script = json.load(f)
    cert = (a.cert, a.key) if a.cert else None
    if a.log:
        open(a.log, "a").close()
    s = server.ScriptedServer(a.bind, a.port, cert, script, a.log,
                              os.path.dirname(os.path.abspath(a.script)))
    _ready(s.port)
    _wait()


def dnsmasq(a):
    records = [tuple(r.split(",", 1)) for r in a.record]
    args = dns.dnsmasq_args(a.listen, records, a.hosts, a.nxdomain_for, a.log)
    os.execvp(args[0], args)


def record_dns(a):
    replies = dict(r.split("=", 1) for r in a.reply)
    server = dns.RecordingDns(a.listen, a.log, replies)  # noqa: F841
    _ready("ready")
    _wait()


def silent_dns(a):
    server = dns.SilentDns(a.listen)  # noqa: F841 (held while we wait)
    _ready("ready")
    _wait()


def syn_drop_cmd(a):
    listener = syn_drop.SynDropListener(a.bind, a.port)
    _ready(listener.port)
    _wait()


def net_up(a):
    netns.net_up()
    if a.command:
        os.execvp(a.command[0], a.command)


def local_zone(a):
    """Run inside a mount namespace of its own (netns.local_zone())."""
    source = os.path.join(netns.ZONEINFO, a.zone)
    if a.over == "link":
        netns.mount_over(source, netns.LOCALTIME)
    else:
        netns.bind_mount(source, os.path.realpath(netns.LOCALTIME))
    os.execvp(a.command[0], a.command)


def run(a):
    if not netns.inside():
        netns.enter([sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    tmp = tempfile.mkdtemp(prefix="vindle-world-")
    try:
        hosts = "127.0.0.1 localhost\n"
        if a.hosts:
            with open(a.hosts) as f:
                hosts = f.read()
        netns.Files(tmp, hosts, a.nameserver, a.trust)
        if a.syn_retries is not None:
            netns.set_syn_retries(a.syn_retries)
        sys.exit(subprocess.call(a.command))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("mint-certs")
    c.add_argument("dir")
    c.set_defaults(fn=mint_certs)
    c = sub.add_parser("trust-store")
    c.add_argument("dir")
    c.add_argument("ca")
    c.set_defaults(fn=trust_store)
    c = sub.add_parser("serve")
    c.add_argument("--script", required=True)
    c.add_argument("--log")
    c.add_argument("--cert")
    c.add_argument("--key")
    c.add_argument("--bind", default="127.0.0.1")
    c.add_argument("--port", type=int, default=0)
    c.set_defaults(fn=serve)
    c = sub.add_parser("dnsmasq")
    c.add_argument("--listen", required=True)
    c.add_argument("--record", action="append", default=[])
    c.add_argument("--hosts")
    c.add_argument("--nxdomain-for", action="append")
    c.add_argument("--log")
    c.set_defaults(fn=dnsmasq)
    c = sub.add_parser("record-dns")
    c.add_argument("listen")
    c.add_argument("log")
    c.add_argument("--reply", action="append", default=[])
    c.set_defaults(fn=record_dns)
    c = sub.add_parser("silent-dns")
    c.add_argument("listen")
    c.set_defaults(fn=silent_dns)
    c = sub.add_parser("syn-drop")
    c.add_argument("--bind", default="127.0.0.1")
    c.add_argument("--port", type=int, default=0)
    c.set_defaults(fn=syn_drop_cmd)
    c = sub.add_parser("net-up")
    c.add_argument("command", nargs="*")
    c.set_defaults(fn=net_up)
    c = sub.add_parser("local-zone")
    c.add_argument("--over", choices=("link", "target"), required=True)
    c.add_argument("zone")
    c.add_argument("command", nargs="+")
    c.set_defaults(fn=local_zone)
    c = sub.add_parser("run")
    c.add_argument("--hosts")
    c.add_argument("--nameserver", default="127.0.0.53")
    c.add_argument("--trust")
    c.add_argument("--syn-retries", type=int)
    c.add_argument("command", nargs="+")
    c.set_defaults(fn=run)
    a = p.parse_args()
    # Blocked, so that _wait() receives them instead of dying of them.
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT])
    if a.cmd in ("net-up", "run", "dnsmasq", "local-zone"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK,
                               [signal.SIGTERM, signal.SIGINT])
    a.fn(a)


if __name__ == "__main__":
    main()
