#!/usr/bin/env bash
# The desktop shell as a whole under Xvfb: process start to the page's first drawing, tray
# activation to the panel mapped, resident size of the program and its web processes after
# 10 s idle with the panel hidden (also by kind of process, proportional, and the union of
# their resident pages), and their processor use over 30 s idle. The program runs paired
# with the service double (see shell_probe.py).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KESTROVA_BENCH_BUILD:-$root/build/release}"
exec "$root/tests/platform/keychain/with_keyring.sh" \
  xvfb-run -a -s "-screen 0 1280x800x24" /usr/bin/python3 "$root/bench/shell_probe.py" \
  "$build/probe/Kestrova.app/Contents/MacOS/kestrova"
