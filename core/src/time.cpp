#include "kestrova_core/time.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace kestrova_core {
namespace {

constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kMillisPerSecond = 1'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
::date::year_month_day civil(std::int64_t days) {
  return ::date::year_month_day{::date::sys_days{::date::days{days}}};
}

std::string ymd_text(const ::date::year_month_day& ymd) {
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()));
}

}  // namespace

Zone Zone::fixed(std::int32_t offset_seconds) {
  Zone z;
  z.fixed_offset_ = offset_seconds;
  return z;
}

Zone Zone::database(const ::date::time_zone* zone) {
  Zone z;
  z.zone_ = zone;
  return z;
}

std::int32_t Zone::offset_at(std::int64_t unix_seconds) const {
  if (!zone_) return fixed_offset_;
  auto info = zone_->get_info(::date::sys_seconds{std::chrono::seconds{unix_seconds}});
  return static_cast<std::int32_t>(info.offset.count());
}

std::string Zone::name() const { return zone_ ? std::string(zone_->name()) : std::string(); }

std::string iso(TimeStamp instant) {
  // Milliseconds rounded half away from zero. The nanoseconds are never negative, so the
  // instant is `whole` ms plus `rest` ns; for a negative instant a half rounds down.
  const std::int64_t rest = instant.nanos % kNanosPerMilli;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(instant.seconds, kMillisPerSecond, &ms) ||
      __builtin_add_overflow(ms, instant.nanos / kNanosPerMilli, &ms)) {
    return "invalid";
  }
  const bool negative = ms < 0;
  const bool round_up = negative ? rest > kNanosPerMilli / 2 : rest >= kNanosPerMilli / 2;
  // At the very end of the range the unrounded instant is written instead.
  if (round_up && ms < INT64_MAX) ++ms;

  const std::int64_t secs = floor_div(ms, kMillisPerSecond);
  const std::int64_t frac = ms - secs * kMillisPerSecond;
  const std::int64_t days = floor_div(secs, 86'400);
  const std::int64_t day_secs = secs - days * 86'400;

  std::string out = fmt::format("{}T{:02}:{:02}:{:02}", ymd_text(civil(days)), day_secs / 3600,
                                day_secs / 60 % 60, day_secs % 60);
  if (frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string date(const Zone& zone, TimeStamp instant) {
  const std::int64_t local = instant.seconds + zone.offset_at(instant.seconds);
  return ymd_text(civil(floor_div(local, 86'400)));
}

Zone zone(std::string_view name) {
  if (!name.empty()) {
    try {
      return Zone::database(::date::locate_zone(name));
    } catch (const std::exception&) {
      // Not in the database: fall through to the system's zone.
    }
  }
  try {
    return Zone::database(::date::current_zone());
  } catch (const std::exception&) {
    return Zone();
  }
}

std::optional<TimeStamp> parse_rfc3339(std::string_view text) {
  std::size_t at = 0;
  // Reads exactly `width` decimal digits.
  auto digits = [&](std::size_t width) -> std::optional<int> {
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += width;
    return value;
  };
  auto literal = [&](std::string_view allowed) {
    if (at >= text.size() || allowed.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  const auto year = digits(4);
  if (!year || !literal("-")) return std::nullopt;
  const auto month = digits(2);
  if (!month || !literal("-")) return std::nullopt;
  const auto day = digits(2);
  if (!day || !literal("Tt ")) return std::nullopt;
  const auto hour = digits(2);
  if (!hour || !literal(":")) return std::nullopt;
  const auto minute = digits(2);
  if (!minute || !literal(":")) return std::nullopt;
  const auto second = digits(2);
  if (!second) return std::nullopt;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (literal("Zz")) {
    offset = 0;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const bool negative = text[at] == '-';
    ++at;
    const auto offset_hours = digits(2);
    if (!offset_hours || !literal(":")) return std::nullopt;
    const auto offset_minutes = digits(2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    offset = (*offset_hours * 3600 + *offset_minutes * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;

  const ::date::year_month_day ymd{::date::year{*year}, ::date::month(unsigned(*month)),
                                   ::date::day(unsigned(*day))};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::int64_t seconds = ::date::sys_days{ymd}.time_since_epoch().count() * 86'400 + *hour * 3600 +
                         *minute * 60 + std::min(*second, 59) - offset;
  if (*second == 60) nanos = 999'999'999;
  return TimeStamp{seconds, static_cast<std::int32_t>(nanos)};
}

TimeStamp wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimeStamp{ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec)};
}

std::int64_t unix_millis(TimeStamp instant) {
  return instant.seconds * kMillisPerSecond + instant.nanos / kNanosPerMilli;
}

double uptime_now() {
  // CLOCK_MONOTONIC does not advance while the system is suspended.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace kestrova_core
