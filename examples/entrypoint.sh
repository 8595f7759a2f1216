#!/bin/sh
# Entrypoint of a media bridge's container: asks vindle which clusters the
# bridge belongs to, exports its two values as XMPP_SERVERS and
# BRIDGE_AUTH_PASSWORD, and then runs the bridge, the command given as
# arguments, in its place:
#
#   ENTRYPOINT ["/usr/local/bin/entrypoint.sh"]
#   CMD ["/usr/share/bridge/start", "--flag"]
#
# vindle reads BRIDGE_WS_DOMAIN, BRIDGE_ORVEL_API, BRIDGE_ORVEL_API_KEY and
# BRIDGE_CLUSTER_ID from the container's environment; its log lines go on to
# standard error. It always exits 0: a run succeeded when its standard output
# is the two lines XMPP_SERVERS=... and BRIDGE_AUTH_PASSWORD=... and nothing
# else (a failed run prints nothing, and its last log line says why).
#
# A failed run (the directory still starting, say) is tried again after a
# wait that doubles each time, never longer than 60 s:
#
#   VINDLE_ENTRYPOINT_ATTEMPTS  runs in all, at least 1 (default 5)
#   VINDLE_ENTRYPOINT_WAIT      seconds before the second run (default 2)
#
# With the defaults: 5 runs, waiting 2, 4, 8 and 16 s between them, 30 s in
# all; a run itself takes at most about 15 s (10 s for the directory, 5 s for
# the lookups), so the entrypoint gives up within about 2 minutes. It then
# exits 1 without starting the bridge.
#
# The values come from the directory unchanged and may hold blanks, quotes,
# "$(...)", "=" or any other shell syntax: they are only ever assigned and
# exported, never evaluated, sourced or expanded unquoted.
#
# Exit status, when the bridge is not started: 1 when no run succeeded,
# 2 for a usage error (no command, a bad setting), 127 when vindle is not
# on PATH.
set -u

# Sets XMPP_SERVERS and BRIDGE_AUTH_PASSWORD from $1, vindle's standard
# output, and returns 0 when that is the two lines of a good run; returns 1
# otherwise. A value is all that follows the first "=" of its line, every
# byte kept (read -r keeps backslashes, IFS= keeps blanks at either end).
read_result() {
  lines=0
  while IFS= read -r line; do
    lines=$((lines + 1))
    case $lines:$line in
      1:XMPP_SERVERS=*) XMPP_SERVERS=${line#*=} ;;
      2:BRIDGE_AUTH_PASSWORD=*) BRIDGE_AUTH_PASSWORD=${line#*=} ;;
      *) return 1 ;;
    esac
  done <<EOF
$1
EOF
  [ "$lines" -eq 2 ]
}

say() {
  printf 'entrypoint: %s\n' "$1" >&2
}

attempts=${VINDLE_ENTRYPOINT_ATTEMPTS:-5}
wait=${VINDLE_ENTRYPOINT_WAIT:-2}
case $attempts in [1-9] | [1-9][0-9] | [1-9][0-9][0-9]) ;; *)
  say "VINDLE_ENTRYPOINT_ATTEMPTS must be a whole number from 1 to 999: $attempts"
  exit 2 ;;
esac
case $wait in [0-9] | [1-9][0-9] | [1-9][0-9][0-9]) ;; *)
  say "VINDLE_ENTRYPOINT_WAIT must be a whole number of seconds from 0 to 999: $wait"
  exit 2 ;;
esac
if [ "$wait" -gt 60 ]; then wait=60; fi
if [ "$#" -eq 0 ]; then
  say "no command to run: give the bridge's command as arguments"
  exit 2
fi
if ! command -v vindle >/dev/null; then
  say "vindle is not on PATH ($PATH)"
  exit 127
fi

run=1
while :; do
  out=$(vindle)
  # Linux hands a program no environment string longer than 128 KiB: an
  # output larger than two of them could not reach the bridge.
  if [ "${#out}" -gt 262144 ]; then
    say "run $run of $attempts: the output is too large to pass on"
  elif read_result "$out"; then
    break
  else
    say "run $run of $attempts: vindle placed the bridge in no cluster"
  fi
  if [ "$run" -ge "$attempts" ]; then
    say "giving up; vindle's last log line says why"
    exit 1
  fi
  say "next run in $wait s"
  sleep "$wait"
  run=$((run + 1))
  wait=$((wait * 2))
  if [ "$wait" -gt 60 ]; then wait=60; fi
done

export XMPP_SERVERS BRIDGE_AUTH_PASSWORD
exec "$@"
