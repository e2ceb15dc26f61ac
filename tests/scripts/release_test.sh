#!/usr/bin/env bash
# scripts/release refuses, before it builds anything, what it must not release: a version that
# is not greater than the last release in its folder (in the order the updater compares them),
# the same version for a platform the manifest already has, a text that is not a version, a
# missing key, a service CA that is no readable PEM file, a last release whose build number
# cannot be read (when none is given) and a number of jobs below one. Building and signing a
# release is the update end-to-end run's part.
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

printf 'not a certificate\n' >"$work/not-pem"
key="--key $work/key"
# setup last version | new version and options | what the refusal says
cases=(
  "with_manifest 1.0.2|1.0.2 $key|is not greater than 1.0.2"
  "with_manifest 1.0.2|1.0.1 $key|is not greater than 1.0.2"
  "with_manifest 1.0.2|1.0.2-rc.1 $key|is not greater than 1.0.2"
  "with_manifest 1.0.0-beta.11|1.0.0-beta.2 $key|is not greater than 1.0.0-beta.11"
  "with_manifest 1.0.0-beta|1.0.0-alpha.9 $key|is not greater than 1.0.0-beta"
  "with_archive 1.10.0|1.9.9 $key|is not greater than 1.10.0"
  "with_archive 2.0.0|1.99.0 $key|is not greater than 2.0.0"
  "with_manifest 1.0.2|1.0 $key|is not a version"
  "with_manifest 1.0.2|1.0.3+5 $key|is not a version"
  "with_manifest 1.0.2|01.0.3 $key|is not a version"
  "with_manifest 1.0.2|1.0.3 --key $work/missing|no key file"
  "with_manifest 1.0.2|1.0.3 $key -D KESTROVA_SERVICE_CA=$work/missing.pem|missing.pem cannot be read"
  "with_manifest 1.0.2|1.0.3 $key -D KESTROVA_SERVICE_CA=$work/not-pem|holds no PEM certificate"
  "with_manifest 1.0.2|1.0.3 $key --jobs 0|--jobs needs a number of at least 1"
  "with_archive 1.0.2|1.0.3 $key|the build number of Kestrova-1.0.2-linux-$arch.tar.gz cannot be read"
)
for case in "${cases[@]}"; do
  IFS='|' read -r setup words expected <<<"$case"
  $setup
  # shellcheck disable=SC2086 # the version and the options are words
  if "$source_dir/scripts/release" $words --out "$work/out" --build-dir "$work/build" >"$work/said" 2>&1; then
    fail "'$words' after '$setup' was released"
  fi
  grep -qF -- "$expected" "$work/said" || fail "'$words' after '$setup': $(cat "$work/said")"
  [ ! -e "$work/build" ] || fail "'$words' after '$setup' was built"
done
echo "release_test: ok"
