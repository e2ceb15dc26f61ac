/*
 * Limits how many reminders go out under one day key and how closely they follow each other, and
 * converts that record to and from JSON. Deciding and recording happen in one call, which appends
 * to `sent`, so the last entry is the one the gap is measured from. Reading accepts the object
 * that to_json writes and also a one-element array holding the list.
 */
#include "kestrova_core/posture/nudges.hpp"

#include <cstdint>
#include <vector>

namespace kestrova_core::posture {
namespace {

Result<Nudges::Sent> read_sent(const json::Value& entry) {
  if (!entry.is_array() || entry.size() != 2)
    return fail("a reminder must be an array of a time and a day key");
  const json::Value& time = entry[0];
  // An unsigned value above INT64_MAX would not survive the conversion to int64_t:
  // 9223372036854775807 passes, 9223372036854775808 is refused.
  const bool fits =
      time.is_number_integer() &&
      (!time.is_number_unsigned() || time.get<std::uint64_t>() <= std::uint64_t(INT64_MAX));
  if (!fits) return fail("a reminder's time must be an integer");
  if (!entry[1].is_string()) return fail("a reminder's day key must be a text");
  return Nudges::Sent{time.get<std::int64_t>(), entry[1].get<std::string>()};
}

}  // namespace

// Entries of other keys go first, even when the answer is then false. The first reminder under a
// new key therefore meets no gap check.
bool Nudges::consume(std::int64_t now, std::string_view key) {
  retain_key(key);
  if (sent.size() >= kPerDay) return false;
  if (!sent.empty()) {
    // Two 64-bit times can lie further apart than 64 bits hold; such a gap is far beyond the
    // minimum one way or the other.
    std::int64_t since = 0;
    const bool beyond = __builtin_sub_overflow(now, sent.back().time, &since);
    // After an overflow `since` is meaningless and only the order counts: with the last time at -2
    // and now at INT64_MAX, now is later, so the reminder passes.
    if (beyond ? now < sent.back().time : since < kMinGap) return false;
  }
  sent.push_back({now, std::string(key)});
  return true;
}

void Nudges::retain_key(std::string_view key) {
  std::erase_if(sent, [key](const Sent& s) { return s.key != key; });
}

json::Value to_json(const Nudges& nudges) {
  json::Value list = json::Value::array();
  for (const Nudges::Sent& s : nudges.sent) list.push_back(json::Value::array({s.time, s.key}));
  json::Value out = json::Value::object();
  out["sent"] = std::move(list);
  return out;
}

Result<Nudges> read_nudges(const json::Value& value) {
  const json::Value* list = nullptr;
  if (value.is_array()) {
    if (value.size() != 1) return fail("the reminders array must hold exactly the list sent");
    list = &value[0];
  } else if (value.is_object()) {
    auto it = value.find("sent");
    if (it == value.end()) return fail("member \"sent\" is missing");
    list = &*it;
  } else {
    return fail("reminders must be an object or an array");
  }
  if (!list->is_array()) return fail("member \"sent\" must be an array");
  Nudges nudges;
  for (const json::Value& entry : *list) {
    auto s = read_sent(entry);
    if (!s) return fail(std::move(s).error(), "member \"sent\"");
    nudges.sent.push_back(std::move(*s));
  }
  return nudges;
}

}  // namespace kestrova_core::posture
