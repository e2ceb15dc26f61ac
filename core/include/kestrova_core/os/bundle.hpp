// The application's bundle facts: its built-in identifier and the ".app" folder it runs from.
//
// The build lays the executable out as Kestrova.app/Contents/MacOS/kestrova. The notification
// permission check, launch at login and the updater all reason about that enclosing ".app"
// folder; a program started from anywhere else (the build folder, a test) has no bundle.
//
//   auto exe = os::executable_path();
//   if (exe && os::bundle_path(*exe)) { ... running from an application bundle ... }
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrova_core/error.hpp"

namespace kestrova_core::os {

// The bundle identifier; the log and data folders and the login agent's label derive from it.
inline constexpr std::string_view kBundleIdentifier = "dalvene.zaviri.kestrova";

// Whether a file name has the extension exactly "app": at least one character before its last
// dot and exactly "app" after it (".app" alone, ".." and names without a dot do not count).
bool is_app_name(std::string_view name);

// The nearest folder enclosing `executable` whose name has the extension "app", or none.
// The path is taken lexically, after removing "." and ".." components.
std::optional<std::filesystem::path> bundle_path(const std::filesystem::path& executable);

// The absolute path of the running executable, symbolic links resolved; the error is the
// system's own text with its number ("No such file or directory (os error 2)").
Result<std::filesystem::path> executable_path();

}  // namespace kestrova_core::os
