// The agent's persisted record, agent.json, and the reading rule shared by the program's
// state files.
//
// The record is read once at start; from then on the copy in the agent state is the truth and
// the file is rewritten whole (through `vault::write`) right after each change. A file that
// is missing or unreadable gives the default record; one that cannot be parsed is kept aside as
// "<name>.bad" and logged before the default is used, so a bad write never silently costs the
// user their settings.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::agent {

inline constexpr std::string_view kSavedFile = "agent.json";
// Appended to the name of a state file that could not be parsed.
inline constexpr std::string_view kBadSuffix = ".bad";
// Deepest nesting a state file may have; deeper text is refused before it is parsed.
inline constexpr std::size_t kMaxStateDepth = 512;

struct Saved {
  bool consent_seen = false;              // the member confirmed the consent notice
  std::optional<std::string> owner;       // user id the outbox was last activated for
  std::optional<double> instant_db;       // level limit from the member's rules
  std::optional<std::string> locale_sent; // locale of the last accepted user update

  friend bool operator==(const Saved&, const Saved&) = default;
};

// {"consentSeen":…,"owner":…,"instantDb":…,"localeSent":…}: every member written, absent ones
// as null, a non-finite limit as null.
kestrova_core::json::Value to_json(const Saved& saved);

// Reads the text of agent.json: one object with a boolean `consentSeen`; the other members may
// be missing or null; unknown members are skipped; a repeated member, a wrong type or anything
// after the object fails.
kestrova_core::Result<Saved> parse_saved(std::string_view text);

// Parses the text of a state file: refuses a NUL byte and nesting deeper than kMaxStateDepth,
// then reads one JSON value with nothing but white space after it.
kestrova_core::Result<kestrova_core::json::Value> parse_state_text(std::string_view text);

// Reads a state file with `parse`: nullopt when the file is missing or cannot be read; when
// its text does not parse, renames it to "<name>.bad" (replacing an older one), logs it and
// answers nullopt.
template <class T>
std::optional<T> load_state_file(const std::filesystem::path& path,
                                 const std::function<kestrova_core::Result<T>(std::string_view)>& parse);

// agent.json at `path`, or the default record (see `load_state_file`).
Saved load_saved(const std::filesystem::path& path);

// Writes the record to `path` atomically.
kestrova_core::Result<void> write_saved(const std::filesystem::path& path, const Saved& saved);

namespace detail {
// Moves an unparsable state file aside and logs why.
void keep_aside(const std::filesystem::path& path, const kestrova_core::Error& why);
std::optional<std::string> read_state_bytes(const std::filesystem::path& path);
}  // namespace detail

template <class T>
std::optional<T> load_state_file(const std::filesystem::path& path,
                                 const std::function<kestrova_core::Result<T>(std::string_view)>& parse) {
  auto bytes = detail::read_state_bytes(path);
  if (!bytes) return std::nullopt;
  auto parsed = parse(*bytes);
  if (parsed) return std::move(*parsed);
  detail::keep_aside(path, parsed.error());
  return std::nullopt;
}

}  // namespace kestrova_app::agent
