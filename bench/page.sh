#!/usr/bin/env bash
# The panel page: the size of its entry script and of the scripts asked for before the
# dashboard is drawn (the page built apart, loaded in headless chromium); the time to its first
# text in its own engine beside a tiny page's (first_render_probe.py); what the web processes
# cost while the pairing screen waits for the user (page_probe.py); and what the program costs
# while its panel shows the dashboard with live posture and level, and per view the page
# receives, shown and hidden (page_dashboard.cpp). The program runs as its probe build, under
# Xvfb with a keyring of its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KESTROVA_BENCH_BUILD:-$root/build/release}"
program="$build/probe/Kestrova.app/Contents/MacOS/kestrova"
cd "$root/web"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
KESTROVA_WEB_OUT="$out/dist" node node_modules/vite/bin/vite.js build --logLevel warn
node e2e/measure.mjs --dist "$out/dist"
in_session() {
  "$root/tests/platform/keychain/with_keyring.sh" xvfb-run -a -s "-screen 0 1280x800x24" "$@"
}
in_session /usr/bin/python3 "$root/bench/first_render_probe.py" "$program" "$build/bench/kestrova-bare-window"
in_session /usr/bin/python3 "$root/bench/page_probe.py" "$program"
in_session "$build/bench/page_dashboard"
