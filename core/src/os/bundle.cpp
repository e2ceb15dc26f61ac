/*
 * Finds the running executable through /proc and walks up its path to the nearest enclosing folder
 * with an application name.
 */
#include "kestrova_core/os/bundle.hpp"

#include <string>
#include <system_error>

#include "kestrova_core/vault/write.hpp"

namespace kestrova_core::os {

// Something must precede the last dot: "Foo.app" passes, a bare ".app" does not.
bool is_app_name(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "app";
}

std::optional<std::filesystem::path> bundle_path(const std::filesystem::path& executable) {
  auto folder = executable.lexically_normal().parent_path();
  while (!folder.empty()) {
    if (is_app_name(folder.filename().native())) return folder;
    auto parent = folder.parent_path();
    // The root folder is its own parent, so without this check the walk would never end.
    if (parent == folder) break;
    folder = std::move(parent);
  }
  return std::nullopt;
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(vault::system_error_text(ec.value()));
  return path;
}

}  // namespace kestrova_core::os
