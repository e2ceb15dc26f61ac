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
# launch at login off: the systemd user unit, its enable link and the agent definition go.
set -euo pipefail

readonly app_id=dalvene.zaviri.kestrova
readonly login_label=$app_id.login
readonly vault_service="Kestrova device"
readonly vault_account=state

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

bundle=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
readonly bundle
readonly program=$bundle/Contents/MacOS/kestrova
readonly resources=$bundle/Contents/Resources
[[ $bundle == *?.app && -x $program ]] || fail "$bundle is not a Kestrova bundle (no Contents/MacOS/kestrova)"

[[ ${HOME:-} == /* ]] || fail "HOME is not set"
# An XDG variable counts only with an absolute path.
xdg() {
  local value=$1 fallback=$2
  if [[ $value == /* ]]; then echo "$value"; else echo "$HOME/$fallback"; fi
}
data_home=$(xdg "${XDG_DATA_HOME:-}" .local/share)
config_home=$(xdg "${XDG_CONFIG_HOME:-}" .config)
state_home=$(xdg "${XDG_STATE_HOME:-}" .local/state)
readonly entry=$data_home/applications/$app_id.desktop
readonly icons=$data_home/icons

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

# Launch at login: stopped and disabled when a user service manager answers, and its files
# removed in any case (without a manager, systemctl cannot do it).
remove_login_unit() {
  local unit=$login_label.service units=$config_home/systemd/user
  if command -v systemctl >/dev/null; then
    systemctl --user disable --now "$unit" >/dev/null 2>&1 || true
  fi
  rm -f "$units/$unit" "$units"/*.wants/"$unit"
  rm -f "$HOME/Library/LaunchAgents/$login_label".{plist,plist.tmp,handover}
  if command -v systemctl >/dev/null; then
    systemctl --user daemon-reload >/dev/null 2>&1 || true
  fi
}

purge_data() {
  rm -rf "${data_home:?}/$app_id" "${state_home:?}/$app_id"
  if command -v secret-tool >/dev/null; then
    secret-tool clear service "$vault_service" account "$vault_account" || true
  else
    echo "The keyring item \"$vault_service\" stays: remove it in your keyring manager (secret-tool is not installed)."
  fi
}

if ! $remove; then
  install_entry
  install_icons
  echo "Kestrova is in the application menu ($entry)."
  exit 0
fi

remove_login_unit
rm -f "$entry"
remove_icon_links
refresh_icons
if $purge; then
  purge_data
fi
rm -rf -- "$bundle" || fail "could not delete $bundle"
if $purge; then
  echo "Kestrova and its data are removed."
else
  echo "Kestrova is removed; its data stays in $data_home/$app_id (--remove --purge deletes it)."
fi
