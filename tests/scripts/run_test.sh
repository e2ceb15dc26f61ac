#!/usr/bin/env bash
# scripts/run's own logic against the program of this build, in its headless mode: it starts
# the service double, a virtual display, a private bus, a keyring and a sound daemon of its own
# and the program, in folders of its own, and writes screenshots of the panel; SIGINT stops all
# of it and leaves no process behind.
#
#   run_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
run_dir=$work/run
marked() { grep -lsz "^KESTROVA_RUN_DIR=$run_dir\$" /proc/[0-9]*/environ | sed 's,/proc/\([0-9]*\)/environ,\1,' || true; }
cleanup() {
  local left
  left=$(marked)
  [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "run_test: $*"
  echo "--- scripts/run said:"
  cat "$work/out"
  for log in "$run_dir"/logs/*; do
    echo "--- $log"
    tail -n 20 "$log"
  done
  exit 1
}
# Polls for a condition every tenth of a second, up to $1 seconds.
eventually() {
  local bound=$(($1 * 10)) i
  shift
  for ((i = 0; i < bound; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Job control, so that the run receives SIGINT as a person's Ctrl-C would deliver it.
set -m
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER \
  "$source_dir/scripts/run" --no-build --headless --build-dir "$build_dir" --dir "$run_dir" \
  </dev/null >"$work/out" 2>&1 &
run=$!

shot_or_end() { [ -s "$run_dir/shots/latest.png" ] || ! kill -0 "$run" 2>/dev/null; }
eventually 240 shot_or_end || fail "no screenshot within 240 s"
kill -0 "$run" 2>/dev/null || fail "scripts/run ended before the first screenshot"
[ "$(head -c 4 "$run_dir/shots/latest.png" | od -An -c | tr -d ' ')" = '211PNG' ] || fail "latest.png is no PNG"

grep -Eq 'pairing code +[A-Z0-9]{6,}' "$work/out" || fail "no pairing code printed"
grep -Fq "$run_dir/data/dalvene.zaviri.kestrova" "$work/out" || fail "the data folder is not printed"
grep -q "virtual display" "$work/out" || fail "the virtual display is not announced"
grep -Eq "loops every [0-9]+ min [0-9]+ s\)" "$work/out" || fail "the trace's loop is not told"
# The program keeps its log in the run's state folder, never in the user's.
log_written() { [ -s "$run_dir/state/dalvene.zaviri.kestrova/kestrova.log" ]; }
eventually 60 log_written || fail "the program wrote no log in the run's state folder"
[ -n "$(marked)" ] || fail "no process of the run is marked"

kill -INT "$run"
ended() { ! kill -0 "$run" 2>/dev/null; }
eventually 120 ended || fail "scripts/run did not stop within 120 s of SIGINT"
status=0
wait "$run" || status=$?
[ "$status" = 130 ] || fail "scripts/run ended with status $status after SIGINT"
grep -q "stopped everything" "$work/out" || fail "scripts/run did not say it stopped"
! grep -q "left their process group" "$work/out" || fail "processes escaped their process groups"
left=$(marked)
[ -z "$left" ] || fail "processes left behind: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)")"
echo "run_test: the headless run started, took screenshots and stopped cleanly"
