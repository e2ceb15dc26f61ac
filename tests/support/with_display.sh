#!/usr/bin/env bash
# Runs a program on a virtual display of its own, as xvfb-run does, but with a display number
# the server picks itself (-displayfd): xvfb-run -a looks for a free number before it starts
# the server, and two runs starting together can pick the same one, leaving a program on a
# display that is not its own or that goes away under it.
#
#   with_display.sh <server log> <screen, e.g. 1280x800x24> <program> [arguments...]
#
# Only clients with the run's authority cookie may connect. The server ends with the program,
# whose exit status is the script's.
set -euo pipefail

log=$1 screen=$2
shift 2

# Starting a server on a loaded machine takes a while.
ready_wait=120

dir=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

# The server reads every cookie of its authority file whatever display it names; clients look
# theirs up by the number, added once the server has told it.
cookie=$(mcookie)
export XAUTHORITY=$dir/authority
: >"$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add :0 . "$cookie"

mkfifo "$dir/display"
# -noreset: without it the server starts over each time its last client leaves, as between two
# cases of a test, and a client that connects just then is refused ("cannot open the display").
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset -auth "$XAUTHORITY" 3>"$dir/display" 2>"$log" &
server_pid=$!
number=""
read -r -t "$ready_wait" number <"$dir/display" || true
if [ -z "$number" ]; then
  echo "with_display: the virtual display did not start; its log ($log) ends:" >&2
  tail -n 5 "$log" >&2
  exit 1
fi
xauth -q -f "$XAUTHORITY" add ":$number" . "$cookie"
export DISPLAY=:$number

status=0
"$@" || status=$?
exit "$status"
