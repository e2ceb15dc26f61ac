// What the page may ask of the shell's services, and which addresses the URL opener opens.
//
// Service commands are named "plugin:<service>|<command>". Each granted command may be
// called only by the window "main" while it shows the embedded front end (a local page);
// everything else, and every call from a remote page or a child view, is refused with
// `refusal_text`. The opener opens only addresses of its scope, judged on the parsed
// scheme and host:
//
//   if (!config::command_allowed(name, window_label, local)) reject(config::refusal_text(name));
//   if (!config::url_allowed(url)) reject(config::url_refusal_text(url));
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestrova_app::config {

// The prefix of a service command's full name.
inline constexpr std::string_view kServicePrefix = "plugin:";

// Every granted service command, by full name, sorted.
std::span<const std::string_view> granted_commands();

// Whether the page of `window_label`, local (the embedded front end) or not, may call the
// service command `full_name`.
bool command_allowed(std::string_view full_name, std::string_view window_label, bool local_origin);

// "Command <full name> not allowed by ACL".
std::string refusal_text(std::string_view full_name);

// Whether the opener may open `address`: an https address on the product website's host or
// on one of its subdomains, with the default port and a path; a "mailto:" address; a System
// Settings address ("x-apple.systempreferences:", "ms-settings:").
bool url_allowed(std::string_view address);

// "Not allowed to open url <address>".
std::string url_refusal_text(std::string_view address);

}  // namespace kestrova_app::config
