// How often posture reminders may reach the user.
//
// When the desk pipeline reports that a reminder is due, the monitor asks `Nudges::consume`
// with the current time and today's day key (the local date, YYYY-MM-DD) and sends the
// reminder only when it agrees: at most three a day, at least twenty minutes apart. The
// record is persisted with the monitor's state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_core::posture {

struct Nudges {
  static constexpr std::size_t kPerDay = 3;
  static constexpr std::int64_t kMinGap = 1200;  // s between two reminders of one day

  struct Sent {
    std::int64_t time = 0;  // Unix seconds
    std::string key;        // day key
    friend bool operator==(const Sent&, const Sent&) = default;
  };

  std::vector<Sent> sent;  // oldest first

  // Whether a reminder may be sent at `now` (Unix seconds) on day `key`; when it may, it is
  // recorded. Reminders of other days are forgotten first. A clock set back counts as too
  // soon until the gap has passed the recorded time.
  bool consume(std::int64_t now, std::string_view key);
  // Forgets the reminders of every other day key, keeping the order of the rest.
  void retain_key(std::string_view key);

  friend bool operator==(const Nudges&, const Nudges&) = default;
};

// {"sent":[[time,"key"],…]}.
json::Value to_json(const Nudges& nudges);
// Reads the object form (`sent` required, other members skipped) or the positional form
// [[[time,"key"],…]]. Each entry is a two-element array of an integer and a text.
Result<Nudges> read_nudges(const json::Value& value);

}  // namespace kestrova_core::posture
