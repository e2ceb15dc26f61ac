/*
 * Converts the agent's saved settings to and from JSON text and moves them through a StateFile.
 * Reading is all or nothing: the first bad member rejects the whole text, and load_saved() then
 * falls back to defaults. Writing replaces the whole document, so a new field has to be added to
 * both to_json() and parse_saved().
 */
#include "kestrova_app/agent/saved.hpp"

#include <cmath>

namespace kestrova_app::agent {

using kestrova_core::fail;
using kestrova_core::Result;
namespace json = kestrova_core::json;

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

json::Value to_json(const Saved& saved) {
  json::Value out = json::Value::object();
  out["consentSeen"] = saved.consent_seen;
  out["owner"] = optional_text(saved.owner);
  // JSON has no form for NaN or infinity, so such a limit is written as null, the same as having
  // none.
  out["instantDb"] = saved.instant_db && std::isfinite(*saved.instant_db)
                         ? json::Value(*saved.instant_db)
                         : json::Value(nullptr);
  out["localeSent"] = optional_text(saved.locale_sent);
  return out;
}

Result<Saved> parse_saved(std::string_view text) {
  auto value = parse_state_text(text);
  if (!value) return std::unexpected(std::move(value).error());
  if (!value->is_object()) return fail("not an object");
  Saved saved;
  // Only this member is read as required; the other three go through the optional reader, though
  // an error from it still rejects the text.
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

// A missing, unreadable or rejected file gives a default Saved, so starting up does not depend on
// the file.
Saved load_saved(StateFile& file) { return file.load<Saved>(parse_saved).value_or(Saved{}); }

// If the file there could not be taken in earlier, StateFile::write() first moves it aside, and
// fails without writing when it cannot.
Result<void> write_saved(StateFile& file, const Saved& saved) { return file.write(json::dump(to_json(saved))); }

}  // namespace kestrova_app::agent
