#!/usr/bin/env bash
# scripts/test --stress N in a copy of the scripts folder whose setup, cmake and ctest are
# stand-ins: the N CPU burners run while the tests do, and none is left once scripts/test has
# ended, whether the tests passed, failed, or the script was interrupted or killed.
#
#   stress_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
cleanup() {
  # Whatever a failed check left running: the stand-in ctest and the burners it listed.
  local pid
  for pid in $(cat "$work"/burners "$work"/ctest.pid 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "stress_test: $*"
  exit 1
}
source "$(dirname "$0")/eventually.sh"

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$source_dir/scripts/test" "$work/tree/scripts/test"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/setup"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
# The stand-in ctest lists the burners beside it (the other children of scripts/test, by pid:
# on a busy machine one may not have become its busy loop yet), then
# ends as $CTEST_ENDS says: "pass", "fail" or "hang" (until it is killed). Its pid, written
# last, says it is ready: from there on it runs no child of its own, so an interrupt ends it as
# it ends ctest. (A shell that is interrupted while it waits for a child that then exits
# normally takes the interrupt as handled and goes on.)
cat >"$work/bin/ctest" <<'EOF'
#!/usr/bin/env bash
ps --ppid "$PPID" -o pid= | awk -v ctest=$$ '$1 != ctest { print $1 }' >"$WORK/burners.new"
mv "$WORK/burners.new" "$WORK/burners"
echo $$ >"$WORK/ctest.pid"
case $CTEST_ENDS in
  pass) exit 0 ;;
  fail) exit 1 ;;
  hang) exec sleep 600 ;;
esac
EOF
chmod +x "$work/tree/scripts/"* "$work/bin/"*
export WORK=$work PATH=$work/bin:$PATH

ctest_ready() { [ -s "$work/ctest.pid" ]; }
# Whether every listed burner has ended (an ended one not yet reaped counts as ended).
none_left() {
  local pid
  for pid in $(cat "$work/burners"); do
    case $(ps -o stat= -p "$pid") in "" | Z*) ;; *) return 1 ;; esac
  done
  return 0
}
# Job control: each run gets a process group of its own and receives SIGINT as a person's
# Ctrl-C would deliver it.
set -m
# Starts scripts/test --stress 3 with the stand-in ending as $1.
start() {
  rm -f "$work/burners" "$work/ctest.pid"
  CTEST_ENDS=$1 "$work/tree/scripts/test" --stress 3 -R anything </dev/null >"$work/out" 2>&1 &
  script=$!
}

for ends in pass fail; do
  start "$ends"
  status=0
  wait "$script" || status=$?
  [ "$ends" = pass ] && want=0 || want=1
  [ "$status" = "$want" ] || fail "ctest ending '$ends': scripts/test said $status, not $want: $(cat "$work/out")"
  [ "$(wc -l <"$work/burners")" = 3 ] || fail "ctest ending '$ends': $(wc -l <"$work/burners") burners ran, not 3"
  eventually 10 none_left || fail "ctest ending '$ends': burners left running: $(cat "$work/burners")"
done

# Ctrl-C reaches the whole process group; SIGKILL only the script, whose burners the kernel ends.
for signal in INT KILL; do
  start hang
  eventually 30 ctest_ready || fail "the stand-in ctest was not ready before SIG$signal"
  if [ "$signal" = INT ]; then kill -INT -- "-$script"; else kill -KILL "$script"; fi
  eventually 10 none_left || fail "SIG$signal: burners left running: $(ps -o pid=,args= -p "$(paste -sd, "$work/burners")")"
  kill -KILL "$script" "$(cat "$work/ctest.pid")" 2>/dev/null || true
  wait "$script" 2>/dev/null || true
done 2>/dev/null  # the shell's notes on the jobs it saw end

status=0
"$work/tree/scripts/test" --stress many >"$work/out" 2>&1 || status=$?
[ "$status" = 2 ] && grep -q "needs a number" "$work/out" || fail "--stress many: status $status, $(cat "$work/out")"
echo "stress_test: passed"
