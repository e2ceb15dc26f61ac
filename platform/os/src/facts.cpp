/*
 * Collects the model, name and system version from small text files below a root folder. Each fact
 * tries its sources in order and falls back to the next when one is missing or, for the model and
 * name, gives no usable value. Raw files go through `trim`, and assignment files through
 * `assignment`, which finds the key and leaves the quoting to `shell_value`.
 */
#include "kestrova_platform/os/facts.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <fstream>
#include <optional>
#include <sstream>

namespace kestrova_platform::os {
namespace {

constexpr std::array<std::string_view, 4> kPlaceholderModels = {
    "To Be Filled By O.E.M.", "System Product Name", "Default string", "None"};

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file yields an empty string, not nullopt, so callers test for both.
  text << in.rdbuf();
  return text.str();
}

std::string trim(std::string_view text) {
  // The explicit length keeps the NUL in the set; without it the view would end before that
  // character.
  constexpr std::string_view kBlanks = std::string_view(" \t\r\n\0", 5);
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

// The value of `key` in a shell-style assignment file, when present.
std::optional<std::string> assignment(const std::filesystem::path& path, std::string_view key) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string trimmed = trim(line);
    // The "=" must follow the key directly, so VERSION_ID does not match a longer key that starts
    // with it. The size test comes first to keep the index in range, and the first match wins.
    if (trimmed.size() > key.size() && trimmed.starts_with(key) && trimmed[key.size()] == '=')
      return shell_value(std::string_view(trimmed).substr(key.size() + 1));
  }
  return std::nullopt;
}

std::string model(const std::filesystem::path& root) {
  if (auto product = read_text(root / "sys/class/dmi/id/product_name")) {
    std::string name = trim(*product);
    bool placeholder = false;
    for (auto p : kPlaceholderModels) placeholder = placeholder || name == p;
    if (!name.empty() && !placeholder) return name;
  }
  // ARM boards name themselves in the device tree, NUL-terminated.
  if (auto tree = read_text(root / "sys/firmware/devicetree/base/model")) return trim(*tree);
  return {};
}

std::string name(const std::filesystem::path& root, std::string_view host_name) {
  if (auto pretty = assignment(root / "etc/machine-info", "PRETTY_HOSTNAME"); pretty && !pretty->empty())
    return *pretty;
  if (auto host = read_text(root / "etc/hostname")) {
    std::string name = trim(*host);
    if (!name.empty()) return name;
  }
  return std::string(host_name);
}

std::string os_version(const std::filesystem::path& root) {
  for (const char* file : {"etc/os-release", "usr/lib/os-release"}) {
    // The first file that exists decides: if it has no VERSION_ID the result is empty and the
    // second is not read.
    if (!std::filesystem::exists(root / file)) continue;
    return assignment(root / file, "VERSION_ID").value_or("");
  }
  return {};
}

}  // namespace

// Walks the text once with the open quote as its state. Inside single quotes a backslash is
// ordinary; elsewhere it makes the next character literal, so "a\"b" in double quotes becomes a"b.
// Quoted and bare pieces join up: 'a'b gives ab.
std::string shell_value(std::string_view text) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out += c;
    } else if (c == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

kestrova_core::os::DeviceFacts read_device_facts(const std::filesystem::path& root, std::string_view host_name) {
  return {model(root), name(root, host_name), os_version(root)};
}

kestrova_core::os::DeviceFacts device_facts() {
  std::array<char, HOST_NAME_MAX + 1> host{};
  // The last byte is held back and stays zero, so a host name cut short still ends in NUL.
  if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return read_device_facts("/", host.data());
}

}  // namespace kestrova_platform::os
