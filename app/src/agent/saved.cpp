#include "kestrova_app/agent/saved.hpp"

#include <cmath>
#include <cstring>
#include <system_error>

#include "kestrova_core/log.hpp"
#include "kestrova_core/vault/write.hpp"

namespace kestrova_app::agent {

using kestrova_core::Error;
using kestrova_core::fail;
using kestrova_core::Result;
namespace json = kestrova_core::json;

namespace {

constexpr std::string_view kLogTarget = "kestrova_app::agent";

// Deepest bracket nesting of a JSON text, counting only brackets outside strings.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
    else if ((c == '}' || c == ']') && depth > 0) --depth;
  }
  return deepest;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

json::Value to_json(const Saved& saved) {
  json::Value out = json::Value::object();
  out["consentSeen"] = saved.consent_seen;
  out["owner"] = optional_text(saved.owner);
  out["instantDb"] = saved.instant_db && std::isfinite(*saved.instant_db)
                         ? json::Value(*saved.instant_db)
                         : json::Value(nullptr);
  out["localeSent"] = optional_text(saved.locale_sent);
  return out;
}

Result<json::Value> parse_state_text(std::string_view text) {
  // The JSON reader takes a NUL byte for the end of the text, which would accept a file
  // whose tail was zero-filled by a crash.
  if (text.find('\0') != std::string_view::npos) return fail("a NUL byte in the text");
  if (nesting(text) > kMaxStateDepth) return fail("nested too deeply");
  return json::parse(text);
}

Result<Saved> parse_saved(std::string_view text) {
  auto value = parse_state_text(text);
  if (!value) return std::unexpected(std::move(value).error());
  if (!value->is_object()) return fail("not an object");
  Saved saved;
  auto consent = json::required<bool>(*value, "consentSeen");
  if (!consent) return std::unexpected(std::move(consent).error());
  saved.consent_seen = *consent;
  auto owner = json::member<std::string>(*value, "owner");
  if (!owner) return std::unexpected(std::move(owner).error());
  saved.owner = *owner;
  auto limit = json::member<double>(*value, "instantDb");
  if (!limit) return std::unexpected(std::move(limit).error());
  saved.instant_db = *limit;
  auto locale = json::member<std::string>(*value, "localeSent");
  if (!locale) return std::unexpected(std::move(locale).error());
  saved.locale_sent = *locale;
  return saved;
}

namespace detail {

std::optional<std::string> read_state_bytes(const std::filesystem::path& path) {
  auto bytes = kestrova_core::vault::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void keep_aside(const std::filesystem::path& path, const Error& why) {
  std::filesystem::path aside = path;
  aside += kBadSuffix;
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    KLOG_WARN(kLogTarget, "state file not parsed and not kept aside", {"path", path.string()},
              {"error", why.to_string()}, {"rename", ec.message()});
    return;
  }
  KLOG_WARN(kLogTarget, "state file not parsed, kept aside", {"path", path.string()},
            {"aside", aside.string()}, {"error", why.to_string()});
}

}  // namespace detail

Saved load_saved(const std::filesystem::path& path) {
  return load_state_file<Saved>(path, parse_saved).value_or(Saved{});
}

Result<void> write_saved(const std::filesystem::path& path, const Saved& saved) {
  return kestrova_core::vault::write(path, json::dump(to_json(saved)));
}

}  // namespace kestrova_app::agent
