// The shape of one log line.
//
// A line is one flat JSON object: the event's fields (texts masked) beside "ts" (UTC with
// three fraction digits), "level", "target" and the masked "message", written compactly with
// the keys in byte order:
//
//   {"http.status":200,"level":"info","message":"sent","target":"kestrova_app::engine","ts":"2025-03-01T08:15:30.250Z"}
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_core/json.hpp"
#include "kestrova_core/log.hpp"

namespace kestrova_app::logs {

// What an event records: its message, then its fields by name in the order they first
// appeared. Names are views into the event being handled.
struct Fields {
  std::string message;
  std::vector<std::pair<std::string_view, kestrova_core::log::Field::Value>> fields;

  // A text field named "message" replaces the message; a later field replaces an earlier
  // one of the same name.
  void record(std::string_view name, kestrova_core::log::Field::Value value);
};

// Records an event's message and fields, masked: the message with `mask_text`, every other
// field with `mask_entry` (what a forwarded record carries).
Fields masked_fields(const kestrova_core::log::Event& event);

// The fields as one JSON object.
kestrova_core::json::Value fields_json(const Fields& fields);

// Appends the line of an event at `time` (seconds since 1970) to `out`, without the line
// feed: its fields as `masked_fields` gives them, and the layer's own "ts", "level", "target"
// and "message" in place of fields so named. Each text is masked and escaped in one pass
// straight into `out`; the order of the keys is worked out once per call site of the logging
// macros (and for every event that no macro made).
void append_line(std::string& out, const kestrova_core::log::Event& event, double time);

// UTC text of an instant given as seconds since 1970, milliseconds truncated, never rounded:
// 1.9999 → "1970-01-01T00:00:01.999Z", −0.5 → "1969-12-31T23:59:59.500Z"; NaN counts as 0.
std::string iso(double seconds);

}  // namespace kestrova_app::logs
