// The agent's persisted record, agent.json.
//
// The record is read once at start; from then on the copy in the agent state is the truth and
// the file is rewritten whole right after each change. It is read and written by the rules of
// the program's state files (agent/state_file.hpp): a file that is missing, cannot be read or
// cannot be parsed gives the default record, and none of them is lost.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrova_app/agent/state_file.hpp"
#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::agent {

inline constexpr std::string_view kSavedFile = "agent.json";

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

// The record in `file`, or the default record (see agent/state_file.hpp).
Saved load_saved(StateFile& file);

// Writes the record to `file` atomically.
kestrova_core::Result<void> write_saved(StateFile& file, const Saved& saved);

}  // namespace kestrova_app::agent
