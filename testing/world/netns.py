"""The world's private network: a network, mount and UTS namespace of its
own, with loopback only and the system's name-service and trust files
replaced by bind mounts.

  enter()          re-executes this process under `unshare --net --mount
                   --uts` (root only), once; returns inside the namespace
  net_up()         lo up, with 127.0.0.53/8 besides 127.0.0.1 (glibc skips
                   every lookup while lo has no address but 127.0.0.1)
  bind_mount()     one file or folder over another, inside the namespace
  set_syn_retries() net.ipv4.tcp_syn_retries of this namespace
  local_zone()     the command prefix that runs a command with a local
                   time zone file of our choice, in a mount namespace of its
                   own
  Files            our own /etc/hosts, /etc/resolv.conf, /etc/nsswitch.conf
                   and trust store (/etc/ssl/certs, where Debian's libcurl
                   and OpenSSL read their CA bundle and hashed folder)

Mounts are private to the namespace (the mount namespace is made rprivate
first), so nothing is seen outside it and nothing is left behind.
"""

import ctypes
import os
import socket
import subprocess
import sys

from . import certs as certs_mod

MARK = "VINDLE_WORLD_IN_NAMESPACE"
HOST_NAME = "sandbox"  # no domain: no search domain derived from it


def _run(*cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        raise RuntimeError("%s failed:\n%s" %
                           (" ".join(cmd), p.stdout.decode("latin-1")))


def inside():
    return os.environ.get(MARK) == "1"


def enter(argv=None):
    """Re-executes `argv` (this process's own by default) inside a fresh
    namespace, with the network up (net_up). Does nothing when already
    inside."""
    if inside():
        return
    if os.geteuid() != 0:
        sys.exit("needs root for unshare --net --mount --uts")
    argv = argv or [sys.executable] + sys.argv
    env = dict(os.environ, **{MARK: "1"})
    # --propagation private: our mounts never reach the machine's namespace.
    cli = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli.py")
    cmd = ["unshare", "--net", "--mount", "--uts", "--propagation", "private",
           "--", sys.executable, cli, "net-up", "--"] + argv
    os.execvpe("unshare", cmd, env)


def net_up():
    socket.sethostname(HOST_NAME)
    _run("ip", "link", "set", "lo", "up")
    _run("ip", "addr", "add", "127.0.0.53/8", "dev", "lo")


def bind_mount(source, target):
    _run("mount", "--bind", source, target)


def set_syn_retries(n):
    """How often an unanswered SYN is sent again in this namespace (1 to
    127): connect() gives up after about 2^(n+1) - 1 seconds (3 s with 1,
    7 s with 2; the default 6 waits about 127 s)."""
    with open("/proc/sys/net/ipv4/tcp_syn_retries", "w") as f:
        f.write("%d\n" % n)


ZONEINFO = "/usr/share/zoneinfo"
LOCALTIME = "/etc/localtime"


def mount_over(source, target):
    """Mounts the file `source` over `target` itself, even when `target` is
    a symbolic link (mount --bind follows it to the file it names): the
    mount API's open_tree and move_mount, which follow a final link only
    when asked to."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    sys_open_tree, sys_move_mount = 428, 429  # the same on amd64 and arm64
    open_tree_clone, o_cloexec = 1, 0o2000000
    at_fdcwd, move_mount_f_empty_path = -100, 4
    fd = libc.syscall(sys_open_tree, ctypes.c_int(at_fdcwd),
                      os.fsencode(source),
                      ctypes.c_uint(open_tree_clone | o_cloexec))
    if fd < 0:
        raise OSError(ctypes.get_errno(), "open_tree " + source)
    try:
        if libc.syscall(sys_move_mount, ctypes.c_int(fd), b"",
                        ctypes.c_int(at_fdcwd), os.fsencode(target),
                        ctypes.c_uint(move_mount_f_empty_path)) < 0:
            raise OSError(ctypes.get_errno(), "move_mount " + target)
    finally:
        os.close(fd)


def local_zone(zone, over):
    """The command prefix that runs a command in a mount namespace of its
    own, where the local time zone file holds `zone` (a name under
    /usr/share/zoneinfo), put there one of two ways:

      over="link"    /etc/localtime itself is the zone's file; the zone
                     database stays as it is
      over="target"  the file /etc/localtime links to is overwritten with
                     the zone's, as `cp ZONE /etc/localtime` does through
                     the link (Debian's /etc/localtime links to Etc/UTC,
                     which UTC and Universal link to as well)
    """
    cli = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli.py")
    return ["unshare", "--mount", "--propagation", "private", "--",
            sys.executable, cli, "local-zone", "--over", over, zone, "--"]


class Files:
    """Our own copies of the system's files, under `tmp`, mounted over the
    system's. Rewrite them in place (write()) and the mounts follow."""

    def __init__(self, tmp, hosts, nameserver, trust_ca=None,
                 nsswitch="hosts: files dns\n", resolv_options=""):
        self.tmp = tmp
        self.hosts = self._file("hosts", hosts)
        resolv = "nameserver %s\n" % nameserver
        if resolv_options:
            resolv += "options %s\n" % resolv_options
        self.resolv = self._file("resolv.conf", resolv)
        self.nsswitch = self._file("nsswitch.conf", nsswitch)
        mounts = [(self.hosts, "/etc/hosts"), (self.resolv, "/etc/resolv.conf"),
                  (self.nsswitch, "/etc/nsswitch.conf")]
        if trust_ca:
            store = certs_mod.trust_store(os.path.join(tmp, "trust"), trust_ca)
            mounts.append((store, "/etc/ssl/certs"))
        for source, target in mounts:
            bind_mount(source, target)

    def _file(self, name, text):
        path = os.path.join(self.tmp, name)
        self.write(path, text)
        return path

    @staticmethod
    def write(path, text):
        # Same inode: the mount follows. UTF-8 whatever the locale.
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def use_nameserver(self, address):
        """Points /etc/resolv.conf at `address`."""
        self.write(self.resolv, "nameserver %s\n" % address)
