"""A TCP listener whose SYNs are dropped: connections to it never complete.

The listener's accept queue is kept full (backlog 0 and one connection of our
own that is never accepted), and the kernel drops every further SYN it gets,
so a client's connect() waits until its own time-out: the same as a server
behind a firewall that drops packets, with no firewall rule and no address
outside loopback. Works without root and outside a namespace.

How long an unanswered connect() waits is set by net.ipv4.tcp_syn_retries of
the client's network namespace (6 by default: about 127 s); netns.py's
set_syn_retries() lowers it inside the world's namespace only.
"""

import select
import socket


class SynDropListener:
    def __init__(self, bind="127.0.0.1", port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((bind, port))
        self.sock.listen(0)
        self.bind, self.port = bind, self.sock.getsockname()[1]
        # Two connections: the first fills the accept queue, the second
        # makes sure it is full by the time we return.
        self.fillers = []
        for _ in range(2):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect((bind, self.port))
            except BlockingIOError:
                pass
            self.fillers.append(c)
        # The first one completes its handshake (into the queue, where it
        # stays); the second then waits like any other client.
        select.select([], [self.fillers[0]], [], 2)

    def host_port(self):
        return "%s:%d" % (self.bind, self.port)

    def close(self):
        for c in self.fillers:
            c.close()
        self.sock.close()
