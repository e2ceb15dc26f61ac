#!/usr/bin/env bash
# The desktop shell as a whole under Xvfb, side by side with a bare WebKitGTK window showing
# the same page (bench/bare_window.cpp), in turns over several rounds (KESTROVA_SHELL_ROUNDS,
# 5 by default): process start to the page's first drawing, tray activation to the panel
# mapped, resident size of all processes after 10 s idle with the window hidden (also by kind
# of process, proportional, and the union of their resident pages), and their processor use
# over 30 s idle; the ratios to the bare window and the load average. Each figure is the
# median of the rounds; a "range" line gives the lowest, the median and the highest. The
# program runs paired with the service double (see shell_probe.py). KESTROVA_SHELL_PEER passes
# arguments to the bare window (--defaults: WebKit's own painting choices; --tiny: a two-line
# page).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KESTROVA_BENCH_BUILD:-$root/build/release}"
exec "$root/tests/platform/keychain/with_keyring.sh" \
  xvfb-run -a -s "-screen 0 1280x800x24" /usr/bin/python3 "$root/bench/shell_probe.py" \
  "$build/probe/Kestrova.app/Contents/MacOS/kestrova" "$build/bench/kestrova-bare-window" "$build/web/dist"
