#!/usr/bin/env python3
"""Writes a large cluster directory for the whole-tool benchmark.

    gen_directory.py FILE   2,000 clusters of 100 media servers (about 38 MB)
    gen_directory.py --id   prints the ID of the one cluster the benchmark
                            selects; its four media servers are named
                            chosen-0.media.example ... chosen-3.media.example

Deterministic: the same file every time.
"""

import json
import sys

CLUSTERS, SERVERS = 2000, 100
CHOSEN = "cluster-01000"


def cluster(i):
    cid = "cluster-%05d" % i
    if cid == CHOSEN:
        names = ["chosen-%d.media.example" % k for k in range(4)]
    else:
        names = ["ms-%05d-%03d.%s.media.example" % (i, k, "euw"[i % 3])
                 for k in range(SERVERS)]
    return {
        "id": cid,
        "name": "Cluster %d" % i,
        "type": "media",
        "mediaServers": [{
            "mediaBridgesRestPaths": ["/colibri", "/colibri-ws"],
            "friendlyName": n,
            "serverAddress": "wss://%s:443/colibri-ws/default-id" % n,
            "state": "ACTIVE",
        } for n in names],
    }


def main():
    if sys.argv[1:] == ["--id"]:
        print(CHOSEN)
        return
    with open(sys.argv[1], "w") as f:
        f.write('{"clusters":[')
        for i in range(CLUSTERS):
            if i:
                f.write(",")
            json.dump(cluster(i), f, separators=(",", ":"))
        f.write("]}")


if __name__ == "__main__":
    main()
