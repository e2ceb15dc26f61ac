#!/usr/bin/env bash
# Runs a program against a gnome-keyring daemon of its own: a private session bus
# (dbus-run-session), a private home and XDG folders, and a login keyring created and unlocked
# with a password on the daemon's standard input. Everything is removed afterwards.
set -euo pipefail

if [ -z "${KESTROVA_KEYRING_BUS:-}" ]; then
  export KESTROVA_KEYRING_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi

home=$(mktemp -d)
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; fi
  # A desktop's portal started on the bus mounts its document store in the runtime folder
  # (xdg-document-portal, a FUSE file system) until the bus ends, which is after this.
  if mountpoint -q "$home/run/doc" 2>/dev/null; then fusermount3 -u -z "$home/run/doc" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

export HOME="$home"
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

printf '%s' "kestrova-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon takes its name on the bus a while after it has forked; on a loaded machine that can
# be many seconds.
deadline=$((SECONDS + 120))
daemon_pid=""
while [ "$SECONDS" -lt "$deadline" ]; do
  daemon_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ {print $2}') || true
  [ -n "$daemon_pid" ] && break
  sleep 0.1
done
if [ -z "$daemon_pid" ]; then
  echo "with_keyring: the keyring daemon did not appear on the bus" >&2
  exit 1
fi

KESTROVA_KEYRING_PID="$daemon_pid" "$@"
