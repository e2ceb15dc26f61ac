/*
 * Decides whether a JSON event is well formed enough to use. The event's `type` picks the checks:
 * posture and volume events need certain members, and their other numbers are only held to a
 * range. An object with another textual type passes with no further checks.
 */
#include "kestrova_core/listen/accepted.hpp"

namespace kestrova_core::listen {
namespace {

// Both ends are in range, while a NaN fails the comparisons and is out of it.
bool in_range(const json::Value& number, double max) {
  const double value = number.get<double>();
  return value >= 0 && value <= max;
}

// A member that must be present as a number within 0 to `max`.
bool required_number(const json::Value& event, std::string_view key, double max) {
  const auto it = event.find(key);
  return it != event.end() && it->is_number() && in_range(*it, max);
}

bool required_text(const json::Value& event, std::string_view key) {
  const auto it = event.find(key);
  return it != event.end() && it->is_string();
}

}  // namespace

// Unlike required_number, this refuses only a number outside 0 to `max`. A missing member or one
// of another type passes: a "score" of -1 is refused, a "score" of "high" is not.
bool number_field(const json::Value& event, std::string_view key, double max) {
  const auto it = event.find(key);
  return it == event.end() || !it->is_number() || in_range(*it, max);
}

bool accepted(const json::Value& event) {
  if (!event.is_object()) return false;
  const auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "posture") {
    return required_text(event, "state") &&
           required_number(event, "durationSec", kMaxPostureSeconds) &&
           number_field(event, "score", kMaxScore);
  }
  if (name == "volume") {
    return required_text(event, "route") && required_number(event, "dbEst", kMaxDecibels) &&
           number_field(event, "dbLow", kMaxDecibels) &&
           number_field(event, "dbHigh", kMaxDecibels) &&
           number_field(event, "volume", kMaxVolume) &&
           number_field(event, "durationSec", kMaxVolumeSeconds);
  }
  return true;
}

}  // namespace kestrova_core::listen
