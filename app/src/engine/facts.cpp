/*
 * Gathers facts about the device and turns them into header values. system_facts repairs the raw
 * texts first; default_headers then cuts the device texts to length, makes them plain ASCII and
 * drops empty values.
 */
#include "kestrova_app/engine/facts.hpp"

#include "kestrova_app/engine/engine.hpp"
#include "kestrova_core/time.hpp"
#include "kestrova_core/utf8.hpp"

namespace kestrova_app::engine {
namespace {

constexpr char kPrintableFirst = 32;
constexpr char kPrintableLast = 126;
constexpr std::string_view kUtc = "UTC";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// An unset source gives empty facts. Model and name then get a fallback, while the version may
// stay empty, which drops its header.
DeviceFacts system_facts(const kestrova_core::os::FactsSource& source) {
  DeviceFacts facts = source ? source() : DeviceFacts{};
  facts.model = kestrova_core::replace_invalid_utf8(facts.model);
  facts.name = kestrova_core::replace_invalid_utf8(facts.name);
  facts.os_version = kestrova_core::replace_invalid_utf8(facts.os_version);
  if (facts.model.empty()) facts.model = kUnknownMac;
  if (facts.name.empty()) facts.name = kUnknownMac;
  return facts;
}

std::string sanitize_header(std::string_view text) {
  std::string out;
  // Bytes from 128 up are dropped whether char is signed or not: they are below 32 or above 126.
  for (char c : text)
    if (c >= kPrintableFirst && c <= kPrintableLast) out += c;
  return out;
}

// Counts UTF-8 characters, not bytes: for "aéb" and 2 it steps over 1 + 2 bytes and returns "aé",
// so no character is cut in half.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < count; ++chars) {
    ++at;
    while (at < text.size() && is_continuation(static_cast<unsigned char>(text[at]))) ++at;
  }
  return std::string(text.substr(0, at));
}

std::string encode_name(std::string_view name) {
  static constexpr std::string_view kKept = "!'()*-._~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
    if (alnum || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // The high half of the byte comes first: 0xC3 gives %C3.
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// The name is cut before it is encoded, since a later cut could split an escape such as %C3.
std::vector<std::pair<std::string, std::string>> default_headers(const DeviceFacts& facts) {
  std::vector<std::pair<std::string, std::string>> all = {
      {"X-APP", "DESKTOP_APPLICATION"},
      {"X-CLIENT-VERSION", std::string(kAppVersion)},
      {"X-APP-BUILD", std::string(kAppBuild)},
      {"X-DEVICE-MODEL", first_chars(sanitize_header(facts.model), kModelChars)},
      {"X-OPERATING-SYSTEM", "macOS"},
      {"X-SYSTEM-VERSION", first_chars(sanitize_header(facts.os_version), kVersionChars)},
      {"X-DEVICE-NAME", encode_name(first_chars(facts.name, kNameChars))},
  };
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& header : all)
    if (!header.second.empty()) kept.push_back(std::move(header));
  return kept;
}

std::string zone_name() {
  std::string name = kestrova_core::zone("").name();
  return name.empty() ? std::string(kUtc) : name;
}

}  // namespace kestrova_app::engine
