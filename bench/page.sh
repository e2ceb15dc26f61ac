#!/usr/bin/env bash
# Builds the panel page and measures it in headless chromium: the compressed size of the
# scripts asked for before the dashboard is drawn and of all the page loads, and the time from
# navigation to the drawn dashboard.
set -euo pipefail
cd "$(dirname "$0")/../web"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
KESTROVA_WEB_OUT="$out/dist" node node_modules/vite/bin/vite.js build --logLevel warn
node e2e/measure.mjs --dist "$out/dist"
