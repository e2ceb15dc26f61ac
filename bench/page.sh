#!/usr/bin/env bash
# The panel page: the compressed size of the scripts asked for before the dashboard is drawn and
# of all the page loads, and the time from navigation to the drawn dashboard (the page built
# apart, in headless chromium); then, in the program itself (the probe build, under Xvfb with a
# keyring of its own), what the web processes cost while the pairing screen waits for the user
# (see page_probe.py).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KESTROVA_BENCH_BUILD:-$root/build/release}"
cd "$root/web"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
KESTROVA_WEB_OUT="$out/dist" node node_modules/vite/bin/vite.js build --logLevel warn
node e2e/measure.mjs --dist "$out/dist"
"$root/tests/platform/keychain/with_keyring.sh" \
  xvfb-run -a -s "-screen 0 1280x800x24" /usr/bin/python3 "$root/bench/page_probe.py" \
  "$build/probe/Kestrova.app/Contents/MacOS/kestrova"
