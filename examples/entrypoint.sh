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
# BRIDGE_CLUSTER_ID from the container's environment; its log lines pass on
# to standard error as it writes them. It always exits 0: a run succeeded
# when its standard output is the two lines XMPP_SERVERS=... and
# BRIDGE_AUTH_PASSWORD=... and nothing else (a failed run prints nothing,
# and its last log line says why).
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
# A failure that no new run can mend ends at once, after one run, with exit
# status 2. vindle's last log line tells it: a required setting missing
# ("could not get a configuration. exit"), BRIDGE_ORVEL_API or
# BRIDGE_ORVEL_API_KEY empty ("orvel api not configured", "orvel api key not
# configured"), or a BRIDGE_WS_DOMAIN that is no valid RE2 pattern
# ("couldn't find itself in the cluster err: error parsing regexp: ...").
# Every other failure (the directory down, a TLS failure, a name that does
# not resolve, nothing chosen) is tried again. The message with which the
# entrypoint gives up on vindle, at once or after the last run, quotes
# vindle's last log line.
#
# Linux passes no environment string ("NAME=value" and its closing NUL)
# over 128 KiB (MAX_ARG_STRLEN: 32 pages of 4 KiB, 131072 bytes), so
# XMPP_SERVERS may hold at most 131058 bytes and BRIDGE_AUTH_PASSWORD at
# most 131050: a longer value ends the entrypoint with exit status 3, as no
# new run would shorten it (it comes from the directory's data).
#
# The values come from the directory unchanged and may hold blanks, quotes,
# "$(...)", "=" or any other shell syntax: they are only ever assigned and
# exported, never evaluated, sourced or expanded unquoted.
#
# Exit status, when the bridge is not started (once it is, the status is
# the bridge's own):
#   1    no run succeeded, after VINDLE_ENTRYPOINT_ATTEMPTS runs
#   2    a usage error (no command; a bad VINDLE_ENTRYPOINT_* setting), or a
#        failure no new run can mend (vindle's settings, above)
#   3    a value too long to pass on in the environment (above)
#   126  the bridge's command cannot be run (not executable; or the kernel
#        refused it, e.g. the environment as a whole too large)
#   127  vindle is not on PATH, or the bridge's command is not found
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

# Runs vindle once: sets out to its standard output (without its closing
# line feeds, as $(vindle) would) and last to its last log line ("" when it
# wrote none). sed copies the log lines to standard error as they come (GNU
# sed takes /dev/stderr for its own standard error, with no device file
# needed) and, after the last, adds an empty line and the last one behind a
# "#" to the captured output; the "." keeps the closing line feeds from
# being cut.
run_vindle() {
  # shellcheck disable=SC2016 # a sed script: $ is its last line
  both=$( { vindle 2>&1 >&3 3>&- |
            sed -n -e 'w /dev/stderr' -e '${x;p;x;s/^/#/p;}' 3>&-
            printf .; } 3>&1 )
  both=${both%.}
  case $both in
    *"$nl#"*)
      last=${both##*"$nl#"}
      last=${last%"$nl"}
      out=${both%"$nl#"*} ;;
    *) last='' out=$both ;;
  esac
  while :; do
    case $out in
      *"$nl") out=${out%"$nl"} ;;
      *) break ;;
    esac
  done
}

# Ends the entrypoint with exit status 3 when the environment string
# "$1=$2" with its closing NUL would pass the 131072 bytes Linux takes. The
# bytes are counted under LC_ALL=C: ${#2} counts characters in bash under a
# UTF-8 locale.
check_size() {
  size=$(LC_ALL=C; printf '%s' "${#2}")
  max=$((131072 - ${#1} - 2))
  if [ "$size" -gt "$max" ]; then
    say "$1 is $size bytes long, over the $max bytes Linux passes on in one environment variable: the bridge is not started"
    exit 3
  fi
}

nl='
'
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
  run_vindle
  if read_result "$out"; then
    break
  fi
  if [ -n "$last" ]; then
    why="vindle's last log line: $last"
  else
    why="vindle wrote no log line"
  fi
  # The error lines whose cause lies in vindle's settings: the line's fields
  # come in a fixed order (level, error, time, message), and a quote inside
  # a text is escaped, so the message's key and value close the line.
  case $last in
    '{"level":"error","error":"parse failed: env: '*'","message":"could not get a configuration. exit"}' | \
    '{"level":"error","error":"orvel api not configured","time":"'*'","message":"could not get a clusters information. exit"}' | \
    '{"level":"error","error":"orvel api key not configured","time":"'*'","message":"could not get a clusters information. exit"}' | \
    '{"level":"error","error":"couldn'\''t find itself in the cluster err: error parsing regexp: '*'","message":"could not get a xmpp servers. exit"}')
      say "vindle's settings are wrong, and a new run would fail alike; $why"
      exit 2 ;;
  esac
  if [ "$run" -ge "$attempts" ]; then
    say "giving up: run $run of $attempts failed; $why"
    exit 1
  fi
  say "run $run of $attempts failed; next run in $wait s"
  sleep "$wait"
  run=$((run + 1))
  wait=$((wait * 2))
  if [ "$wait" -gt 60 ]; then wait=60; fi
done

check_size XMPP_SERVERS "$XMPP_SERVERS"
check_size BRIDGE_AUTH_PASSWORD "$BRIDGE_AUTH_PASSWORD"
export XMPP_SERVERS BRIDGE_AUTH_PASSWORD
exec "$@"
