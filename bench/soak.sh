#!/usr/bin/env bash
# The application soak: the whole program paired with the service double for an hour (or
# KESTROVA_SOAK_MINUTES) while the service drops connections, answers 500 and 429 at random and
# restarts twice; then nothing may be lost or duplicated, and the resident size's growth is
# printed as "figure app.rss_growth_mb". scripts/bench runs it only with --soak.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KESTROVA_BENCH_BUILD:-$root/build/release}"
exec "$root/tests/platform/keychain/with_keyring.sh" \
  xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/app_soak"
