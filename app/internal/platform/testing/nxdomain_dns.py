#!/usr/bin/env python3
"""A loopback DNS server that answers every query with NXDOMAIN.

    nxdomain_dns.py ADDRESS LOG

Listens on ADDRESS port 53 (UDP), prints "ready" once listening, and appends
the name of every query to LOG, one a line.
"""

import socket
import sys


def main():
    address, log_path = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    with open(log_path, "a", encoding="latin-1") as log:
        while True:
            data, peer = s.recvfrom(4096)
            if len(data) < 12:
                continue
            i, labels = 12, []
            while i < len(data) and data[i] != 0:
                n = data[i]
                labels.append(data[i + 1:i + 1 + n].decode("latin-1"))
                i += 1 + n
            question = data[12:i + 5]
            log.write(".".join(labels) + "\n")
            log.flush()
            flags = bytes([0x80 | (data[2] & 0x79) | 0x04, 0x80 | 3])
            answer = data[:2] + flags + b"\x00\x01" + b"\x00" * 6 + question
            s.sendto(answer, peer)


if __name__ == "__main__":
    main()
