#!/usr/bin/env bash
# scripts/release refuses, before it builds anything, what it must not release: a version that
# is not greater than the last release in its folder (in the order the updater compares them),
# the same version for a platform the manifest already has, a text that is not a version, a
# missing key. Building and signing a release is the update end-to-end run's part.
#
#   release_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "release_test: $*"
  exit 1
}

arch=$(uname -m)
touch "$work/key"
# The folder's last release: a manifest naming a version with this platform, or only an archive.
with_manifest() {
  rm -rf "$work/out"
  mkdir -p "$work/out"
  printf '{"version": "%s", "platforms": {"linux-%s-app": {"url": "u", "signature": "s"}}}\n' "$1" "$arch" \
    >"$work/out/latest.json"
}
with_archive() {
  rm -rf "$work/out"
  mkdir -p "$work/out"
  touch "$work/out/Kestrova-$1-linux-$arch.tar.gz"
}

# setup last version | new version | what the refusal says
cases=(
  "with_manifest 1.0.2|1.0.2|is not greater than 1.0.2"
  "with_manifest 1.0.2|1.0.1|is not greater than 1.0.2"
  "with_manifest 1.0.2|1.0.2-rc.1|is not greater than 1.0.2"
  "with_manifest 1.0.0-beta.11|1.0.0-beta.2|is not greater than 1.0.0-beta.11"
  "with_manifest 1.0.0-beta|1.0.0-alpha.9|is not greater than 1.0.0-beta"
  "with_archive 1.10.0|1.9.9|is not greater than 1.10.0"
  "with_archive 2.0.0|1.99.0|is not greater than 2.0.0"
  "with_manifest 1.0.2|1.0|is not a version"
  "with_manifest 1.0.2|1.0.3+5|is not a version"
  "with_manifest 1.0.2|01.0.3|is not a version"
)
for case in "${cases[@]}"; do
  IFS='|' read -r setup version expected <<<"$case"
  $setup
  if "$source_dir/scripts/release" "$version" --key "$work/key" --out "$work/out" \
    --build-dir "$work/build" >"$work/said" 2>&1; then
    fail "$version after '$setup' was released"
  fi
  grep -q "$expected" "$work/said" || fail "$version after '$setup': $(cat "$work/said")"
  [ ! -e "$work/build" ] || fail "$version after '$setup' was built"
done

with_manifest 1.0.2
if "$source_dir/scripts/release" 1.0.3 --key "$work/missing" --out "$work/out" --build-dir "$work/build" \
  >"$work/said" 2>&1; then
  fail "a release without its key was made"
fi
grep -q "no key file" "$work/said" || fail "a missing key is not explained: $(cat "$work/said")"
[ ! -e "$work/build" ] || fail "a release without its key was built"
echo "release_test: ok"
