#!/usr/bin/env bash
# Whole-tool benchmarks: vindle against a directory served by nginx over TLS
# on loopback, compared with curl making the same request, and vindle's
# configuration-error path compared with a program that only exits.
#
#   bench/whole_tool.sh [RUNS]        (root: runs in its own net+mount namespace)
#
# RUNS (default 30) is hyperfine's run count per command; figures are
# medians, and each ratio comes from one hyperfine invocation holding both
# commands. Everything runs inside the test world's private namespace
# (testing/world/cli.py run) with a resolver configuration of its own, so no
# lookup can leave the machine: the directory is "localhost" (hosts file),
# and the world's dnsmasq on 127.0.0.53 answers for the ten media servers of
# the chosen cluster (every other name: NXDOMAIN). Certificates come from the
# world too.
#
# Environment: VINDLE_BIN (default build/vindle); BENCH_VINDLE_ENV, more
# NAME=VALUE settings for vindle's runs (GLIBC_TUNABLES=glibc.malloc.hugetlb=1,
# say); BENCH_KEEP=1 keeps the temporary directory; BENCH_PROFILE=1 prints
# where the big run spends its time instead of the figures; BENCH_CALLGRIND=1
# counts the typical run's instructions against curl's instead (before main
# and from main on); BENCH_CALLGRIND=big counts instead the instructions of
# the big run by ID and by pattern, of VINDLE_BIN and of BENCH_BASELINE when
# set, whole and in the decoder's filter (valgrind is slow enough to pass
# the run's 10-second deadline on the default directory: use
# BENCH_CLUSTERS=2000); BENCH_PIN=CPU runs every timed program (vindle, curl,
# the baseline) under `taskset -c CPU`, nginx and dnsmasq staying free;
# BENCH_CLUSTERS=N makes the big directory of N clusters (default 20000,
# about 38 MB), the big runs choosing cluster N/2; BENCH_BASELINE= another
# vindle binary compares VINDLE_BIN with it and with curl instead of the
# hyperfine runs (two builds side by side: the big, bigpat and small runs,
# RUNS rounds each, the two binaries and curl alternating, each round in
# another order; the medians of wall and CPU time (user + system) and of
# peak RSS, their ratios, and the median and range of the ratios within
# rounds).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-30}

if [ "${VINDLE_BENCH_NS:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "whole_tool.sh: needs root (unshare)" >&2; exit 1; }
  VINDLE_BENCH_NS=1 exec /usr/bin/python3 -S testing/world/cli.py run -- "$0" "$@"
fi

bin=$(realpath "${VINDLE_BIN:-build/vindle}")
clusters=${BENCH_CLUSTERS:-20000}
chosen=$((clusters / 2))
pin=()
if [ -n "${BENCH_PIN:-}" ]; then pin=(taskset -c "$BENCH_PIN"); fi
tmp=$(mktemp -d)
nginx_pid=
dns_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "$dns_pid" ]; then kill "$dns_pid" 2>/dev/null || true; fi
  [ "${BENCH_KEEP:-}" = 1 ] || rm -rf "$tmp"
}
trap cleanup EXIT

world="/usr/bin/python3 -S $root/testing/world/cli.py"
# The world's throwaway CA and certificates ("good" is valid for localhost).
$world mint-certs "$tmp/certs"
ca=$tmp/certs/ca.pem

# The directories: the generated one of bench/gen-directory (20,000 clusters
# of 10 media servers, about 38 MB), of which the big run selects cluster
# 10,000 by its ID, and the small typical one (cluster a, media servers x and
# y on one address, y's address matching the pattern).
bench/gen-directory --clusters "$clusters" "$tmp/big.json"
python3 - "$tmp/big.json" "$chosen" >"$tmp/chosen" <<'EOF'
import json, sys
c = json.load(open(sys.argv[1]))["clusters"][int(sys.argv[2])]
print(c["id"])
for k, m in enumerate(c["mediaServers"]):
    print("%s,127.0.1.%d" % (m["friendlyName"], k + 1))
EOF
big_id=$(head -1 "$tmp/chosen")
records=()
while read -r record; do
  records+=(--record "$record")
done < <(tail -n +2 "$tmp/chosen")
$world dnsmasq --listen 127.0.0.53 "${records[@]}" \
  --record x,127.0.0.10 --record y,127.0.0.10 2>/dev/null &
dns_pid=$!

cat >"$tmp/small.json" <<'EOF'
{"clusters":[{"id":"a","name":"A","type":"media","mediaServers":[
{"mediaBridgesRestPaths":["/rest"],"friendlyName":"x","serverAddress":"x.media.example:443","state":"ACTIVE"},
{"mediaBridgesRestPaths":["/rest"],"friendlyName":"y","serverAddress":"wss://bridge.orvel.test/ws","state":"ACTIVE"}]}]}
EOF

cat >"$tmp/nginx.conf" <<EOF
user root;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx.error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  server {
    listen 127.0.0.1:8443 ssl;
    server_name localhost;
    ssl_certificate $tmp/certs/good.pem;
    ssl_certificate_key $tmp/certs/good.key;
    root $tmp/www;
    index index.json;
    types { application/json json; }
  }
}
EOF
# The documents at the directory's path (a directory index, since the path
# ends in "/").
mkdir -p "$tmp/www/api/ServerCluster/clusters" "$tmp/www/small/api/ServerCluster/clusters"
ln "$tmp/big.json" "$tmp/www/api/ServerCluster/clusters/index.json"
ln "$tmp/small.json" "$tmp/www/small/api/ServerCluster/clusters/index.json"
nginx -c "$tmp/nginx.conf" -p "$tmp" -e "$tmp/nginx.error.log"
for _ in $(seq 50); do [ -s "$tmp/nginx.pid" ] && break; sleep 0.05; done
nginx_pid=$(cat "$tmp/nginx.pid")

printf 'int main(void) { return 0; }\n' >"$tmp/true.c"
cc -O2 -o "$tmp/true" "$tmp/true.c"

export SSL_CERT_FILE=$ca
key=bench-key
common=(BRIDGE_ORVEL_API_KEY=$key BRIDGE_WS_DOMAIN=bridge ${BENCH_VINDLE_ENV:-})
curl_cmd() {
  echo "env -i /usr/bin/curl -sS --http1.1 --cacert $ca -o /dev/null -H 'X-Auth-Token: $key' -H 'Accept-Encoding: gzip, deflate' https://localhost:8443$1/api/ServerCluster/clusters/"
}

# Both runs must succeed, before and after they are timed: a run that fails
# early would look fast.
check_runs() {
  env -i SSL_CERT_FILE="$ca" "${common[@]}" BRIDGE_ORVEL_API=localhost:8443 \
    BRIDGE_CLUSTER_ID="$big_id" "$bin" >"$tmp/big.out" 2>"$tmp/big.err"
  env -i SSL_CERT_FILE="$ca" "${common[@]}" BRIDGE_ORVEL_API=localhost:8443/small \
    "$bin" >"$tmp/small.out" 2>"$tmp/small.err"
  for run in big small; do
    if [ "$(wc -l <"$tmp/$run.out")" -ne 2 ]; then
      echo "whole_tool.sh: the $run run printed no result:" >&2
      cat "$tmp/$run.err" >&2
      exit 1
    fi
  done
}
check_runs
if [ "${BENCH_PROFILE:-}" = 1 ]; then
  # Where the big run spends its time, instead of the figures.
  env -i SSL_CERT_FILE="$ca" "${common[@]}" BRIDGE_ORVEL_API=localhost:8443 \
    BRIDGE_CLUSTER_ID="$big_id" perf record -q -g -o "$tmp/perf.data" "$bin" \
    >/dev/null 2>&1
  perf report -i "$tmp/perf.data" --no-children --stdio 2>/dev/null |
    grep -E '^ +[0-9]' | head -25
  exit 0
fi
if [ "${BENCH_CALLGRIND:-}" = big ]; then
  # What choosing by pattern costs beyond choosing by ID, in instructions,
  # which load does not change.
  pattern="wss://ms-$(printf %05d "$chosen")-"
  for who in "$bin" ${BENCH_BASELINE:+"$(realpath "$BENCH_BASELINE")"}; do
    for run in big bigpat; do
      if [ "$run" = big ]; then
        choice=(BRIDGE_WS_DOMAIN=bridge BRIDGE_CLUSTER_ID="$big_id")
      else
        choice=(BRIDGE_WS_DOMAIN="$pattern")
      fi
      out=$tmp/cg.$run
      env -i SSL_CERT_FILE="$ca" BRIDGE_ORVEL_API_KEY=$key \
        BRIDGE_ORVEL_API=localhost:8443 "${choice[@]}" \
        valgrind --tool=callgrind --callgrind-out-file="$out" "$who" \
        >"$out.stdout" 2>"$out.err"
      if [ "$(wc -l <"$out.stdout")" -ne 2 ]; then
        echo "whole_tool.sh: the $run run under valgrind printed no result:" >&2
        grep '"level"' "$out.err" >&2
        exit 1
      fi
      total=$(sed -n 's/.*Collected : //p' "$out.err")
      keep=$(callgrind_annotate --inclusive=yes --threshold=100 "$out" \
        2>/dev/null |
        awk '/Filter::Keep/ && !n {gsub(",", "", $1); print $1; n = 1}')
      printf '%-6s %11s instructions, %10s in the filter: %s\n' \
        "$run" "$total" "${keep:-0}" "$who"
    done
  done
  exit 0
fi
if [ "${BENCH_CALLGRIND:-}" = 1 ]; then
  # Where the typical run's instructions go, against curl's for the same
  # request: valgrind counts instructions, the same however loaded the
  # machine is. Before main: the dynamic loader (_dl_start); after it:
  # everything the program does (__libc_start_main, less the loader).
  for who in vindle curl; do
    if [ "$who" = vindle ]; then
      cmd=(env -i SSL_CERT_FILE="$ca" "${common[@]}"
           BRIDGE_ORVEL_API=localhost:8443/small
           valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.$who" "$bin")
    else
      cmd=(env -i valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.$who"
           /usr/bin/curl -sS --http1.1 --cacert "$ca" -o /dev/null
           -H "X-Auth-Token: $key" -H 'Accept-Encoding: gzip, deflate'
           https://localhost:8443/small/api/ServerCluster/clusters/)
    fi
    "${cmd[@]}" >/dev/null 2>"$tmp/cg.$who.err"
    total=$(sed -n 's/.*Collected : //p' "$tmp/cg.$who.err")
    inclusive() {
      callgrind_annotate --inclusive=yes "$tmp/cg.$who" 2>/dev/null |
        grep -m1 -E "$1" | awk '{gsub(",", "", $1); print $1}'
    }
    printf '%-6s %11s instructions: %11s before main (dynamic loader), %11s from main on\n' \
      "$who" "$total" "$(inclusive 'rtld.c:_dl_start ')" \
      "$(inclusive 'libc-start.c:__libc_start_main')"
  done
  exit 0
fi
if [ -n "${BENCH_BASELINE:-}" ]; then
  base=$(realpath "$BENCH_BASELINE")
  this=$bin
  bin=$base check_runs
  echo "# directory: $(stat -c %s "$tmp/big.json") bytes; $runs rounds per run${BENCH_PIN:+; pinned: taskset -c $BENCH_PIN}"
  echo "# vindle:   $this"
  echo "# baseline: $base"
  python3 - "$runs" "$this" "$base" "$ca" "$key" "$big_id" \
    "wss://ms-$(printf %05d "$chosen")-" "${BENCH_PIN:-}" \
    "${BENCH_VINDLE_ENV:-}" "$tmp/peak-rss" <<'EOF'
import os, statistics, subprocess, sys, time
(runs, this, base, ca, key, big_id, pattern, pin, extra,
 rss_file) = sys.argv[1:]
runs = int(runs)
prefix = ["taskset", "-c", pin] if pin else []
common = {"SSL_CERT_FILE": ca, "BRIDGE_ORVEL_API_KEY": key}
common.update(kv.split("=", 1) for kv in extra.split())
cases = [
    ("big", "", {"BRIDGE_WS_DOMAIN": "bridge",
                 "BRIDGE_ORVEL_API": "localhost:8443",
                 "BRIDGE_CLUSTER_ID": big_id}),
    ("bigpat", "", {"BRIDGE_WS_DOMAIN": pattern,
                    "BRIDGE_ORVEL_API": "localhost:8443"}),
    ("small", "/small", {"BRIDGE_WS_DOMAIN": "bridge",
                         "BRIDGE_ORVEL_API": "localhost:8443/small"}),
]


def once(argv, env, lines):
    """Wall time, CPU time (user + system) and peak RSS (bytes) of one run.
    The peak comes from /usr/bin/time: a child of this process would count
    the Python interpreter's own pages, which it had before its exec."""
    start = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file] +
                         prefix + argv, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0 or (lines is not None and out.count(b"\n") != lines):
        sys.exit("whole_tool.sh: %s failed" % argv[0])
    with open(rss_file) as f:
        peak = int(f.read().split()[-1]) * 1024
    return wall, ru.ru_utime + ru.ru_stime, peak


def within(a, b):
    r = [x / y for x, y in zip(a, b) if y > 0]
    return "%.3f (rounds %.3f, %.2f-%.2f)" % (
        statistics.median(a) / statistics.median(b), statistics.median(r),
        min(r), max(r))


peak = {}
for name, path, env in cases:
    env = dict(common, **env)
    curl = ["/usr/bin/curl", "-sS", "--http1.1", "--cacert", ca, "-o",
            "/dev/null", "-H", "X-Auth-Token: " + key, "-H",
            "Accept-Encoding: gzip, deflate",
            "https://localhost:8443%s/api/ServerCluster/clusters/" % path]
    progs = [("vindle", [this], env, 2), ("baseline", [base], env, 2),
             ("curl", curl, {}, None)]
    for _ in range(3):
        for _, argv, e, lines in progs:
            once(argv, e, lines)
    t = {p[0]: [] for p in progs}
    for i in range(runs):
        k = i % len(progs)  # each round starts with another program
        for who, argv, e, lines in progs[k:] + progs[:k]:
            t[who].append(once(argv, e, lines))
    for k, what, unit in ((0, "wall", 1e3), (1, "cpu", 1e3)):
        col = {who: [x[k] for x in v] for who, v in t.items()}
        print("%-7s %-4s vindle %.1f ms, baseline %.1f ms, curl %.1f ms; "
              "vindle/curl %s; baseline/curl %s; vindle/baseline %s" % (
                  name, what, statistics.median(col["vindle"]) * unit,
                  statistics.median(col["baseline"]) * unit,
                  statistics.median(col["curl"]) * unit,
                  within(col["vindle"], col["curl"]),
                  within(col["baseline"], col["curl"]),
                  within(col["vindle"], col["baseline"])))
    peak[name] = {who: statistics.median([x[2] for x in v])
                  for who, v in t.items()}
    print("%-7s rss  vindle %.1f MB, baseline %.1f MB, curl %.1f MB" % (
        name, peak[name]["vindle"] / 1e6, peak[name]["baseline"] / 1e6,
        peak[name]["curl"] / 1e6))
for who in ("vindle", "baseline"):
    print("peak RSS, %s: big / small %.3f, bigpat / small %.3f" % (
        who, peak["big"][who] / peak["small"][who],
        peak["bigpat"][who] / peak["small"][who]))
EOF
  check_runs
  bin=$base check_runs
  exit 0
fi
echo "# directory: $(stat -c %s "$tmp/big.json") bytes; big run prints:"
cat "$tmp/big.out"

hf() {  # name, commands...
  local name=$1
  shift
  if [ -n "${BENCH_PIN:-}" ]; then
    local pinned=()
    for c in "$@"; do pinned+=("taskset -c $BENCH_PIN $c"); done
    set -- "${pinned[@]}"
  fi
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$tmp/hf-$name.json" "$@" \
    >"$tmp/$name.txt"
  python3 - "$tmp/hf-$name.json" "$name" <<'EOF'
import json, statistics, sys
res = json.load(open(sys.argv[1]))["results"]
med = [statistics.median(r["times"]) for r in res]
print("%-8s vindle %.2f ms, other %.2f ms, ratio %.2f" %
      (sys.argv[2], med[0] * 1e3, med[1] * 1e3, med[0] / med[1]))
EOF
}

vindle_env="env -i SSL_CERT_FILE=$ca ${common[*]}"
hf big "$vindle_env BRIDGE_ORVEL_API=localhost:8443 BRIDGE_CLUSTER_ID=$big_id $bin" \
  "$(curl_cmd '')"
# The same cluster chosen by pattern: its media servers' addresses start
# "wss://ms-10000-" (every other cluster's differ).
pattern_env="env -i SSL_CERT_FILE=$ca BRIDGE_ORVEL_API_KEY=$key BRIDGE_WS_DOMAIN=wss://ms-$(printf %05d "$chosen")- ${BENCH_VINDLE_ENV:-}"
hf bigpat "$pattern_env BRIDGE_ORVEL_API=localhost:8443 $bin" "$(curl_cmd '')"
hf small "$vindle_env BRIDGE_ORVEL_API=localhost:8443/small $bin" "$(curl_cmd /small)"
hf config "env -i $bin" "env -i $tmp/true"

# Where the big run's time goes: one run of each, resources as time(1) sees
# them.
fmt="%e s wall, %U s user, %S s sys, %M KB peak RSS, %R minor faults"
env -i SSL_CERT_FILE="$ca" "${common[@]}" BRIDGE_ORVEL_API=localhost:8443 \
  BRIDGE_CLUSTER_ID="$big_id" /usr/bin/time -o "$tmp/time.vindle" -f "$fmt" \
  ${pin[@]+"${pin[@]}"} "$bin" >/dev/null 2>&1
/usr/bin/time -o "$tmp/time.curl" -f "$fmt" ${pin[@]+"${pin[@]}"} /usr/bin/curl -sS --http1.1 \
  --cacert "$ca" -o /dev/null -H "X-Auth-Token: $key" \
  -H 'Accept-Encoding: gzip, deflate' https://localhost:8443/api/ServerCluster/clusters/
$pattern_env BRIDGE_ORVEL_API=localhost:8443 /usr/bin/time \
  -o "$tmp/time.pattern" -f "$fmt" ${pin[@]+"${pin[@]}"} "$bin" >/dev/null 2>&1
env -i SSL_CERT_FILE="$ca" "${common[@]}" \
  BRIDGE_ORVEL_API=localhost:8443/small /usr/bin/time -o "$tmp/time.small" \
  -f "$fmt" ${pin[@]+"${pin[@]}"} "$bin" >/dev/null 2>&1
echo "big run, vindle: $(cat "$tmp/time.vindle")"
echo "big run by pattern, vindle: $(cat "$tmp/time.pattern")"
echo "small run, vindle: $(cat "$tmp/time.small")"
echo "big run, curl:   $(cat "$tmp/time.curl")"
check_runs
