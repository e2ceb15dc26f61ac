/*
 * Decides two questions for the shell: whether a page may call a service command, and whether an
 * address may be handed to the opener. Commands are checked against a fixed sorted list after the
 * caller's window and origin have passed. Addresses are judged on the parts that parse_url
 * returns, with the website's host taken from the build's own website address and kept after its
 * first use. Both checks refuse whatever they do not recognise, and the two text functions only
 * word the refusal without deciding anything.
 */
#include "kestrova_app/config/permissions.hpp"

#include <algorithm>
#include <array>

#include "kestrova_app/config/context.hpp"
#include "kestrova_app/config/url.hpp"

namespace kestrova_app::config {
namespace {

// The grants: the default sets of the core services, the window's drag, the default sets of
// the notification and store services, and the opener's open_url with its address scope.
// Nothing of the updater, and none of the opener's other commands.
constexpr auto kCommands = std::to_array<std::string_view>({
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|remove_listener",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:opener|open_url",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:store|clear",
    "plugin:store|delete",
    "plugin:store|entries",
    "plugin:store|get",
    "plugin:store|get_store",
    "plugin:store|has",
    "plugin:store|keys",
    "plugin:store|length",
    "plugin:store|load",
    "plugin:store|reload",
    "plugin:store|reset",
    "plugin:store|save",
    "plugin:store|set",
    "plugin:store|values",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
});

// Looked up by binary search.
static_assert(std::ranges::is_sorted(kCommands));

constexpr std::string_view kHttps = "https";

// The website's host, from the built-in website address.
const std::string& website_host() {
  // Parsed once, on the first call, and shared afterwards; initialising a local static is
  // thread-safe. If the built-in address does not parse, the host stays empty and url_allowed then
  // refuses every https address.
  static const std::string host = [] {
    const auto url = parse_url(kWebsiteUrl);
    return url ? url->host : std::string();
  }();
  return host;
}

}  // namespace

// The span views a constant array with static storage, so callers may keep it for the life of the
// process.
std::span<const std::string_view> granted_commands() { return kCommands; }

// The caller is checked before the name, so a granted command is still refused for a remote page
// or for another window label. The name must match a whole entry, case included:
// "plugin:opener|open_url" passes, while "open_url" alone does not.
bool command_allowed(std::string_view full_name, std::string_view window_label, bool local_origin) {
  if (!local_origin || window_label != kMainLabel) return false;
  return std::binary_search(kCommands.begin(), kCommands.end(), full_name);
}

// Only builds the message, and copies the name into it unchanged; it does not look at the grants.
std::string refusal_text(std::string_view full_name) {
  return "Command " + std::string(full_name) + " not allowed by ACL";
}

bool url_allowed(std::string_view address) {
  const auto url = parse_url(address);
  // Relative or malformed addresses end here, so the checks below can rely on a parsed scheme.
  if (!url) return false;
  // These schemes are accepted on the scheme alone; the host, port and path rules below apply to
  // web addresses only.
  if (url->scheme == "mailto" || url->scheme == "x-apple.systempreferences" || url->scheme == "ms-settings")
    return true;
  // No user name or password in front of the host either: the text of such an address can
  // show the website's host where it is not the one contacted.
  if (url->scheme != kHttps || url->port != -1 || url->has_userinfo || !url->path.starts_with('/')) return false;
  const std::string& host = website_host();
  // Without this check an empty host would turn the suffix test below into "ends with a dot".
  if (host.empty()) return false;
  return url->host == host || (url->host.size() > host.size() + 1 && url->host.ends_with("." + host));
}

// Repeats the address exactly as given, not in its parsed form, so it also works for an address
// that could not be parsed.
std::string url_refusal_text(std::string_view address) {
  return "Not allowed to open url " + std::string(address);
}

}  // namespace kestrova_app::config
