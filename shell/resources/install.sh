#!/usr/bin/env bash
# Kestrova's install step, shipped in the bundle as Kestrova.app/install.
#
#   Kestrova.app/install                   puts Kestrova in this user's application menu
#   Kestrova.app/install --remove          takes Kestrova out again and deletes this bundle;
#                                          the user's data, log and keyring item stay
#   Kestrova.app/install --remove --purge  ... and deletes those as well
#
# The menu entry and the icons go into the user's XDG data folder ($XDG_DATA_HOME, else
# ~/.local/share): the entry names this bundle's program where the bundle stands, and each icon
# is a link into the bundle's icon theme. An update replaces the bundle in place, so both stay
# valid; after moving the bundle, run this again from its new place. Removing also switches
# launch at login off: the systemd user unit, its enable link and the agent definition go. A
# removal that keeps the data leaves a copy of this step beside the data, as
# <data folder>/remove, that finishes it later without the bundle (remove --remove --purge).
# Purging clears the keyring item through the Secret Service itself (gdbus), no other tool.
set -euo pipefail

readonly app_id=dalvene.zaviri.kestrova
readonly login_label=$app_id.login
# The keyring item the program keeps the device's secrets in (a setting of the build).
readonly vault_service="@KESTROVA_VAULT_SERVICE@"
readonly vault_account=state
readonly vault_schema=$app_id.GenericPassword
readonly kept_name=remove

usage() {
  sed -n '3,7s/^# \{0,1\}//p' "$0"
  exit "${1:-0}"
}

fail() {
  echo "install: $*" >&2
  exit 1
}

remove=false
purge=false
for argument in "$@"; do
  case $argument in
    --remove) remove=true ;;
    --purge) purge=true ;;
    -h | --help) usage ;;
    *) usage 2 >&2 ;;
  esac
done
if $purge && ! $remove; then fail "--purge goes with --remove"; fi

[[ ${HOME:-} == /* ]] || fail "HOME is not set"
# An XDG variable counts only with an absolute path.
xdg() {
  local value=$1 fallback=$2
  if [[ $value == /* ]]; then echo "$value"; else echo "$HOME/$fallback"; fi
}
data_home=$(xdg "${XDG_DATA_HOME:-}" .local/share)
config_home=$(xdg "${XDG_CONFIG_HOME:-}" .config)
state_home=$(xdg "${XDG_STATE_HOME:-}" .local/state)
readonly data_home config_home state_home
readonly entry=$data_home/applications/$app_id.desktop
readonly icons=$data_home/icons
readonly data=$data_home/$app_id
readonly kept=$data/$kept_name

# This step runs from a bundle, or as the copy a removal kept beside the data, which can only
# finish the removal.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
readonly here
if [[ $here == *?.app && -x $here/Contents/MacOS/kestrova ]]; then
  readonly bundle=$here
elif [ "$here" = "$(cd "$data" 2>/dev/null && pwd -P)" ]; then
  readonly bundle=""
  $purge || fail "Kestrova is removed already: $kept --remove --purge deletes its data too"
else
  fail "$here is not a Kestrova bundle (no Contents/MacOS/kestrova)"
fi
readonly program=$bundle/Contents/MacOS/kestrova
readonly resources=$bundle/Contents/Resources

# The program's path as one argument of the entry's command line: in double quotes, with " ` $ \
# escaped, and then every backslash doubled again as the entry's text format wants.
exec_argument() {
  local word=$1
  word=${word//\\/\\\\}
  word=${word//\"/\\\"}
  word=${word//\`/\\\`}
  word=${word//\$/\\\$}
  word="\"$word\""
  echo "${word//\\/\\\\}"
}

# Icon links this install step made, for this bundle or one that stood elsewhere before.
remove_icon_links() {
  [ -d "$icons" ] || return 0
  find "$icons" -type l -lname '*.app/Contents/Resources/icons/*' -delete
}

# Desktops read a user's icon theme folder again when its time changes; a cache file left in
# it by another program would hide new icons until it is made again.
refresh_icons() {
  local theme=$icons/hicolor
  [ -d "$theme" ] || return 0
  touch "$theme"
  if [ -f "$theme/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null; then
    gtk-update-icon-cache --quiet --force "$theme" || true
  fi
}

install_entry() {
  # A menu entry's command cannot name such a path: desktops take a "%" for one of their codes
  # even where the entry escapes it.
  [[ $bundle != *[[:cntrl:]%]* ]] || fail "the bundle's path holds a % or a control character: move it to a plain folder"
  local template=$resources/$app_id.desktop
  [ -f "$template" ] || fail "$template is missing"
  mkdir -p "$(dirname "$entry")"
  local escaped_path=${program//\\/\\\\}
  {
    while IFS= read -r line || [ -n "$line" ]; do
      case $line in
        Exec=*) printf 'TryExec=%s\nExec=%s\n' "$escaped_path" "$(exec_argument "$program")" ;;
        TryExec=*) ;;
        *) printf '%s\n' "$line" ;;
      esac
    done <"$template"
  } >"$entry.new"
  mv -f "$entry.new" "$entry"
}

install_icons() {
  remove_icon_links
  local theme=$resources/icons
  [ -d "$theme" ] || return 0
  local icon
  while IFS= read -r -d '' icon; do
    mkdir -p "$icons/$(dirname "$icon")"
    ln -sfn "$theme/$icon" "$icons/$icon"
  done < <(cd "$theme" && find . -type f -printf '%P\0')
  refresh_icons
}

# Removes the folders in `$@` that are empty, innermost first (a folder this step or the program
# made for its files); any other stays.
remove_empty() {
  local folder
  for folder in "$@"; do
    if [ -d "$folder" ]; then rmdir --ignore-fail-on-non-empty -- "$folder" || true; fi
  done
  return 0
}

# Launch at login: stopped and disabled when a user service manager answers, and its files
# removed in any case (without a manager, systemctl cannot do it).
remove_login_unit() {
  local unit=$login_label.service units=$config_home/systemd/user
  if command -v systemctl >/dev/null; then
    systemctl --user disable --now "$unit" >/dev/null 2>&1 || true
  fi
  rm -f "$units/$unit" "$units/$unit.tmp" "$units"/*.wants/"$unit"
  rm -f "$HOME/Library/LaunchAgents/$login_label".{plist,plist.tmp,handover}
  if command -v systemctl >/dev/null; then
    systemctl --user daemon-reload >/dev/null 2>&1 || true
  fi
  remove_empty "$units"/*.wants "$units" "$config_home/systemd" "$HOME/Library/LaunchAgents" "$HOME/Library"
}

# The menu entry and the icon links, with the folders they alone needed.
remove_menu() {
  rm -f "$entry" "$entry.new"
  remove_icon_links
  refresh_icons
  if [ -d "$icons" ]; then
    find "$icons" -mindepth 1 -depth -type d -empty -delete
  fi
  remove_empty "$icons" "$(dirname "$entry")"
}

# The Secret Service's object paths in a part of a gdbus answer.
object_paths() { grep -o "/org/freedesktop/secrets/[^']*" <<<"$1" || true; }

# Deletes the program's keyring items through the Secret Service on the session bus. Items in
# a locked keyring are left, and said so: unlocking it is for the keyring's own dialog.
clear_keyring() {
  local service=(--session --dest org.freedesktop.secrets)
  local attributes="{'xdg:schema': '$vault_schema', 'service': '$vault_service', 'account': '$vault_account'}"
  local found
  if ! command -v gdbus >/dev/null; then
    echo "gdbus (libglib2.0-bin) is not installed, so the keyring item \"$vault_service\" stays." >&2
    return 1
  fi
  if ! found=$(gdbus call "${service[@]}" --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.SearchItems "$attributes" 2>/dev/null); then
    echo "No keyring answers on the session bus, so there is no keyring item \"$vault_service\" to delete here."
    return 0
  fi
  # "([objectpath '/unlocked', ...], [objectpath '/locked', ...])": the unlocked ones first.
  local unlocked=${found%%]*} locked=${found#*]} item prompt failed=0
  for item in $(object_paths "$unlocked"); do
    prompt=$(gdbus call "${service[@]}" --object-path "$item" --method org.freedesktop.Secret.Item.Delete 2>&1) ||
      { echo "The keyring item \"$vault_service\" could not be deleted: $prompt" >&2; failed=1; continue; }
    # A keyring that wants a confirmation first answers with a prompt instead.
    if [ "$prompt" != "(objectpath '/',)" ]; then
      echo "The keyring asks to confirm deleting its item \"$vault_service\": delete it in your keyring manager." >&2
      failed=1
    fi
  done
  if [ -n "$(object_paths "$locked")" ]; then
    echo "The keyring that holds the item \"$vault_service\" is locked: unlock it and run this again to delete the item." >&2
    failed=1
  fi
  return "$failed"
}

# The data, the log and the keyring item, and the folders that held nothing else. False when a
# keyring item stays.
purge_data() {
  rm -rf -- "$data" "${state_home:?}/$app_id"
  remove_empty "$data_home" "$state_home" "$config_home" "$HOME/.local"
  clear_keyring
}

# The step itself, kept beside the data where a removal that keeps the data can be finished.
keep_remover() {
  mkdir -p "$data"
  cp -f -- "${BASH_SOURCE[0]}" "$kept.new"
  chmod 0755 "$kept.new"
  mv -f -- "$kept.new" "$kept"
}

main() {
  if ! $remove; then
    install_entry
    install_icons
    echo "Kestrova is in the application menu ($entry)."
    return 0
  fi
  remove_login_unit
  remove_menu
  # Kept before the bundle, and this file with it, goes.
  $purge || keep_remover
  if [ -n "$bundle" ]; then
    rm -rf -- "$bundle" || fail "could not delete $bundle"
  fi
  if ! $purge; then
    echo "Kestrova is removed; its data, log and keyring item stay ($data)."
    echo "To delete them too: $kept --remove --purge"
    return 0
  fi
  # The copy of this step goes with the data; bash has read this function whole already.
  if purge_data; then
    echo "Kestrova and its data are removed."
  else
    echo "Kestrova and its data are removed, but not all of its keyring item (above)." >&2
    return 1
  fi
}

main
