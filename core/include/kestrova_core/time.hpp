// Instants, the texts they are written as, and time zones.
//
// `iso` writes the UTC text that telemetry lines and batch bodies carry; `date` the calendar
// day in a zone (reminder day keys); `zone` resolves a zone by name with the system's tzdata.
// The clocks: `wall_now` is the wall clock for stored and sent times; `uptime_now` counts
// waking seconds only (it stands still while the computer sleeps) and serves retry times,
// periods and waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace kestrova_core {

// An instant as signed seconds and nanoseconds (0 to 999,999,999) since 1970-01-01 UTC.
struct TimeStamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  friend bool operator==(const TimeStamp&, const TimeStamp&) = default;
};

// A zone of the time-zone database, or a fixed offset from UTC.
class Zone {
 public:
  // The fallback zone: offset 0, behaves as UTC.
  Zone() = default;
  static Zone fixed(std::int32_t offset_seconds);
  static Zone database(const date::time_zone* zone);

  // Offset from UTC at the instant, in seconds.
  std::int32_t offset_at(std::int64_t unix_seconds) const;
  // The database name, or empty for a fixed offset.
  std::string name() const;

 private:
  const date::time_zone* zone_ = nullptr;
  std::int32_t fixed_offset_ = 0;
};

// UTC ISO-8601 text, rounded to the millisecond (halves away from zero), with the fraction's
// trailing zeros removed and no fraction at all when it is zero: 2023-11-14T22:13:20.12Z.
std::string iso(TimeStamp instant);

// The calendar date YYYY-MM-DD in `zone` at `instant`.
std::string date(const Zone& zone, TimeStamp instant);

// The named zone; an unknown or empty name gives the system's zone, and when that cannot be
// determined either, the fallback zone with offset 0.
Zone zone(std::string_view name);

// Reads an RFC 3339 time stamp: YYYY-MM-DD, "T" (or "t" or a blank), hh:mm:ss, an optional
// fraction of one or more digits, and "Z", "z" or an offset ±hh:mm. A leap second (:60) counts
// as the last nanosecond of its minute. Anything else, an impossible date or an out-of-range
// field gives nullopt.
std::optional<TimeStamp> parse_rfc3339(std::string_view text);

// The wall clock.
TimeStamp wall_now();
// Milliseconds since 1970 of an instant, rounded down.
std::int64_t unix_millis(TimeStamp instant);
// Seconds of waking time since an arbitrary start, monotonic.
double uptime_now();

}  // namespace kestrova_core
