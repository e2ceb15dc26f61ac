#!/usr/bin/env bash
# `cmake --install` of this build, and the install step it puts in the bundle, against folders
# of the test's own: the packager's layout and menu entry; then, with the bundle moved to a
# folder whose name needs quoting, a user's install (the menu entry as a desktop launcher reads
# it, the icons), its repeat, a move, and removal that keeps the user's data, finished later by
# the copy of the step it leaves beside the data, and one from a locked keyring. systemctl is a
# stand-in that records its calls; the keyring is a gnome-keyring of the test's own on a private
# bus (run under with_keyring.sh), holding the program's item and another program's.
#
#   with_keyring.sh install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "install_test: $*"
  exit 1
}

readonly id=dalvene.zaviri.kestrova
readonly app_icons=(scalable/apps/$id.svg 16x16/apps/$id.png 24x24/apps/$id.png 32x32/apps/$id.png
  48x48/apps/$id.png 64x64/apps/$id.png 128x128/apps/$id.png 256x256/apps/$id.png)

# The program a launcher starts for a menu entry, as GLib reads the entry's command line;
# nothing when the entry is not valid or its TryExec program is missing.
launched_program() {
  /usr/bin/python3 - "$1" <<'EOF'
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
if info is not None:
    argv = GLib.shell_parse_argv(info.get_commandline())[1]
    print(argv[0])
EOF
}

# ---- the packager's layout ----
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/cmake-install.out" || fail "cmake --install failed: $(cat "$work/cmake-install.out")"
installed=$prefix/lib/kestrova/Kestrova.app
for file in Contents/MacOS/kestrova Contents/Info.plist Contents/Resources/$id.desktop install; do
  [ -f "$installed/$file" ] || fail "the installed bundle has no $file"
done
[ -x "$installed/install" ] || fail "the install step cannot be run"
[ "$("$installed/Contents/MacOS/kestrova" --version)" = "Kestrova 1.0.1 (11)" ] || fail "the installed program does not say its version"
for icon in "${app_icons[@]}"; do
  [ -f "$installed/Contents/Resources/icons/hicolor/$icon" ] || fail "the bundle has no icon $icon"
  [ -f "$prefix/share/icons/hicolor/$icon" ] || fail "the packager's layout has no icon $icon"
done
packaged_entry=$prefix/share/applications/$id.desktop
desktop-file-validate "$packaged_entry" || fail "the packager's menu entry is not valid"
[ "$(launched_program "$packaged_entry")" = "$installed/Contents/MacOS/kestrova" ] || fail "the packager's menu entry starts another program"
if cmake --install "$build_dir" --prefix "$work/a prefix" >"$work/refused.out" 2>&1; then
  fail "a prefix the entry cannot name was accepted"
fi
grep -q "cannot name the program" "$work/refused.out" || fail "the refused prefix is not explained: $(cat "$work/refused.out")"

# ---- a user's install ----
mkdir -p "$work/bin" "$work/home"
printf '#!/bin/sh\necho "$(basename "$0") $*" >>"%s/calls"\n' "$work" >"$work/bin/systemctl"
chmod +x "$work/bin/systemctl"
export PATH=$work/bin:$PATH HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_STATE_HOME=$work/state
place="$work/opt/it's \$HOME \"mine\" back\\slash \`quoted\`"
mkdir -p "$place"
cp -a "$installed" "$place/"
bundle=$place/Kestrova.app
entry=$XDG_DATA_HOME/applications/$id.desktop

"$bundle/install" >"$work/out" || fail "the install step failed: $(cat "$work/out")"
desktop-file-validate "$entry" || fail "the menu entry is not valid"
[ "$(launched_program "$entry")" = "$bundle/Contents/MacOS/kestrova" ] || fail "the menu entry starts $(launched_program "$entry")"
icons_lead_into() {
  local icon
  for icon in "${app_icons[@]}"; do
    [ -L "$XDG_DATA_HOME/icons/hicolor/$icon" ] || return 1
    [ "$(readlink "$XDG_DATA_HOME/icons/hicolor/$icon")" = "$1/Contents/Resources/icons/hicolor/$icon" ] || return 1
  done
}
icons_lead_into "$bundle" || fail "the icons do not lead into the bundle"
cp "$entry" "$work/first-entry"
"$bundle/install" >"$work/out" || fail "a second install failed"
cmp -s "$entry" "$work/first-entry" || fail "a second install changed the menu entry"
icons_lead_into "$bundle" || fail "a second install broke the icons"

# Moved, and installed again from its new place: nothing leads to the old one.
mkdir -p "$work/elsewhere"
mv "$bundle" "$work/elsewhere/"
bundle=$work/elsewhere/Kestrova.app
"$bundle/install" >"$work/out" || fail "the install step failed after a move"
[ "$(launched_program "$entry")" = "$bundle/Contents/MacOS/kestrova" ] || fail "the menu entry still names the old place"
icons_lead_into "$bundle" || fail "the icons do not follow the move"
[ -z "$(find "$XDG_DATA_HOME/icons" -xtype l)" ] || fail "links into the old place are left"

# ---- removal ----
# The keyring as the program leaves it: its item ("Kestrova device", account "state", in its
# schema) and another program's. `keyring store|count SERVICE` stores one or counts them, locked
# ones included; `keyring lock` locks the default collection.
keyring() {
  /usr/bin/python3 - "$@" <<'EOF'
import sys
import gi
gi.require_version("Secret", "1")
from gi.repository import Secret
schema = Secret.Schema.new("dalvene.zaviri.kestrova.GenericPassword", Secret.SchemaFlags.NONE,
                           {"service": Secret.SchemaAttributeType.STRING, "account": Secret.SchemaAttributeType.STRING})
command = sys.argv[1]
if command == "lock":
    service = Secret.Service.get_sync(Secret.ServiceFlags.LOAD_COLLECTIONS, None)
    default = Secret.Collection.for_alias_sync(service, "default", Secret.CollectionFlags.NONE, None)
    service.lock_sync([default], None)
    sys.exit(0 if default.get_locked() else 1)
attributes = {"service": sys.argv[2], "account": "state"}
if command == "store":
    Secret.password_store_sync(schema, attributes, Secret.COLLECTION_DEFAULT, sys.argv[2], "secrets", None)
else:
    print(len(Secret.password_search_sync(schema, attributes, Secret.SearchFlags.ALL, None)))
EOF
}
# Launch at login was on, another program has an icon, and the user has data and a log.
units=$XDG_CONFIG_HOME/systemd/user
leave_data() {
  mkdir -p "$units/graphical-session.target.wants" "$HOME/Library/LaunchAgents"
  touch "$units/$id.login.service" "$HOME/Library/LaunchAgents/$id.login.plist" "$HOME/Library/LaunchAgents/$id.login.handover"
  ln -sfn "../$id.login.service" "$units/graphical-session.target.wants/$id.login.service"
  mkdir -p "$XDG_DATA_HOME/$id/outbox" "$XDG_STATE_HOME/$id"
  touch "$XDG_DATA_HOME/$id/agent.json" "$XDG_STATE_HOME/$id/kestrova.log"
  keyring store "Kestrova device"
}
leave_data
keyring store "Another program"
touch "$XDG_DATA_HOME/icons/hicolor/48x48/apps/other.png"
copy=$work/copy/Kestrova.app
mkdir -p "$work/copy"
cp -a "$bundle" "$copy"

"$bundle/install" --remove >"$work/out" || fail "removal failed: $(cat "$work/out")"
[ ! -e "$bundle" ] || fail "the bundle is still there"
[ ! -e "$entry" ] || fail "the menu entry is still there"
[ -z "$(find "$XDG_DATA_HOME/icons" -type l)" ] || fail "icon links are left"
[ -f "$XDG_DATA_HOME/icons/hicolor/48x48/apps/other.png" ] || fail "another program's icon went"
[ ! -e "$units" ] && [ ! -e "$HOME/Library" ] || fail "launch at login is left: $(find "$XDG_CONFIG_HOME" "$HOME")"
grep -qx "systemctl --user disable --now $id.login.service" "$work/calls" || fail "the login unit was not stopped: $(cat "$work/calls")"
[ -f "$XDG_DATA_HOME/$id/agent.json" ] && [ -f "$XDG_STATE_HOME/$id/kestrova.log" ] || fail "removal took the user's data"
[ "$(keyring count "Kestrova device")" = 1 ] || fail "removal took the keyring item"
kept=$XDG_DATA_HOME/$id/remove
grep -qF "$kept --remove --purge" "$work/out" || fail "removal does not say how to delete the data later: $(cat "$work/out")"

# Later, without the bundle: the copy kept beside the data finishes the removal.
rm "$XDG_DATA_HOME/icons/hicolor/48x48/apps/other.png"
if "$kept" --remove >"$work/out" 2>&1; then fail "the kept copy removed without --purge"; fi
"$kept" --remove --purge >"$work/out" 2>&1 || fail "removal with the data failed: $(cat "$work/out")"
[ "$(keyring count "Kestrova device")" = 0 ] || fail "the keyring item is left"
[ "$(keyring count "Another program")" = 1 ] || fail "another program's keyring item went"
for place in "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"; do
  [ ! -e "$place" ] || [ -z "$(find "$place" -mindepth 1)" ] || fail "the removal left: $(find "$place" -mindepth 1)"
done

# A locked keyring: the data goes, the item stays, and the user is told why.
"$copy/install" >/dev/null
leave_data
keyring lock || fail "the test's keyring could not be locked"
if "$copy/install" --remove --purge >"$work/out" 2>&1; then fail "a purge that left the keyring item succeeded"; fi
grep -q "is locked: unlock it" "$work/out" || fail "the locked keyring is not explained: $(cat "$work/out")"
[ ! -e "$XDG_DATA_HOME/$id" ] && [ ! -e "$XDG_STATE_HOME/$id" ] && [ ! -e "$copy" ] || fail "the purge stopped at the keyring"
[ "$(keyring count "Kestrova device")" = 1 ] || fail "the locked item went"

# ---- refusals ----
if "$installed/install" --purge >"$work/out" 2>&1; then fail "--purge alone was accepted"; fi
mkdir -p "$work/fake.app"
cp "$installed/install" "$work/fake.app/install"
if "$work/fake.app/install" >"$work/out" 2>&1; then fail "a folder without the program was taken for a bundle"; fi
grep -q "is not a Kestrova bundle" "$work/out" || fail "the refusal is not explained: $(cat "$work/out")"
mkdir -p "$work/100%"
cp -a "$installed" "$work/100%/"
if "$work/100%/Kestrova.app/install" >"$work/out" 2>&1; then fail "a bundle whose path holds a % was put in the menu"; fi
grep -q "holds a %" "$work/out" || fail "the refused path is not explained: $(cat "$work/out")"
"$work/100%/Kestrova.app/install" --remove >"$work/out" 2>&1 || fail "a bundle whose path holds a % cannot be removed"
[ ! -e "$work/100%/Kestrova.app" ] || fail "a bundle whose path holds a % stays after removal"
echo "install_test: ok"
