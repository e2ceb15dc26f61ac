#include "kestrova_core/time.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace kestrova_core {
namespace {

constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kMillisPerSecond = 1'000;

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int32_t kMaxNanos = 999'999'999;
constexpr std::int64_t kDaysPerEra = 146'097;
// Days from 0000-03-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr std::int64_t kEpochShift = 719'468;
// The instants whose offsets the time-zone database is asked for: 0001-01-01T00:00:00Z to
// 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstZoneSecond = -62'135'596'800;
constexpr std::int64_t kLastZoneSecond = 253'402'300'799;
// The link that names the system's zone.
constexpr const char* kLocalTime = "/etc/localtime";

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b < 0 ? INT64_MIN : INT64_MAX;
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
  const std::int64_t asked = std::clamp(unix_seconds, kFirstZoneSecond, kLastZoneSecond);
  auto info = zone_->get_info(::date::sys_seconds{std::chrono::seconds{asked}});
  return static_cast<std::int32_t>(info.offset.count());
}

std::string Zone::name() const { return zone_ ? std::string(zone_->name()) : std::string(); }

DaySplit split_days(std::int64_t unix_seconds) {
  // Written without multiplying back, which would overflow at the ends of the range.
  const bool before_midnight = unix_seconds % kSecondsPerDay < 0;
  return DaySplit{unix_seconds / kSecondsPerDay - (before_midnight ? 1 : 0),
                  unix_seconds % kSecondsPerDay + (before_midnight ? kSecondsPerDay : 0)};
}

CivilDate civil_date(std::int64_t days) {
  // Eras of 400 years (146,097 days) counted from 0000-03-01, so that the leap day ends a year.
  const std::int64_t z = days + kEpochShift;
  const std::int64_t era = floor_div(z, kDaysPerEra);
  const std::int64_t doe = z - era * kDaysPerEra;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + 400 * era + (month <= 2 ? 1 : 0), month, day};
}

std::string date_text(const CivilDate& date) {
  if (date.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -date.year, date.month, date.day);
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::string iso(TimeStamp instant) {
  const std::int32_t nanos = std::clamp(instant.nanos, std::int32_t{0}, kMaxNanos);
  std::int64_t seconds = instant.seconds;
  std::int64_t ms = nanos / kNanosPerMilli;
  // Milliseconds rounded half away from zero. The nanoseconds are never negative, so the
  // instant is `seconds` plus a fraction; for a negative instant a half rounds down.
  const std::int64_t rest = nanos % kNanosPerMilli;
  const bool round_up = seconds < 0 ? rest > kNanosPerMilli / 2 : rest >= kNanosPerMilli / 2;
  if (round_up) ++ms;
  if (ms == kMillisPerSecond) {
    if (seconds == INT64_MAX) {
      ms = kMillisPerSecond - 1;  // the end of the range: written unrounded
    } else {
      ms = 0;
      ++seconds;
    }
  }

  const DaySplit split = split_days(seconds);
  std::string out = fmt::format("{}T{:02}:{:02}:{:02}", date_text(civil_date(split.days)),
                                split.second_of_day / 3600, split.second_of_day / 60 % 60,
                                split.second_of_day % 60);
  if (ms != 0) {
    std::string digits = fmt::format("{:03}", ms);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string date(const Zone& zone, TimeStamp instant) {
  const std::int64_t local = saturating_add(instant.seconds, zone.offset_at(instant.seconds));
  return date_text(civil_date(split_days(local).days));
}

namespace {

Zone current_system_zone() {
  try {
    return Zone::database(::date::current_zone());
  } catch (const std::exception&) {
    return Zone();
  }
}

// The system's zone, found through the link /etc/localtime, which the database resolves to a
// zone's name by following every link on the way (about ten system calls). The monitor asks
// for it every second: it is looked up again only when the link names another file. Without
// the link (a copy of the zone's file) it is looked up each time.
Zone system_zone() {
  static std::mutex lock;
  static std::optional<std::pair<std::string, Zone>> known;
  char target[PATH_MAX];
  const ssize_t length = ::readlink(kLocalTime, target, sizeof target);
  if (length <= 0) return current_system_zone();
  const std::string link(target, std::size_t(length));
  {
    std::lock_guard guard(lock);
    if (known && known->first == link) return known->second;
  }
  const Zone found = current_system_zone();
  std::lock_guard guard(lock);
  known.emplace(link, found);
  return found;
}

}  // namespace

Zone zone(std::string_view name) {
  if (!name.empty()) {
    try {
      return Zone::database(::date::locate_zone(name));
    } catch (const std::exception&) {
      // Not in the database: fall through to the system's zone.
    }
  }
  return system_zone();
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
  const std::int64_t days = ::date::sys_days{ymd}.time_since_epoch().count();
  std::int64_t seconds = days * 86'400 + *hour * 3600 + *minute * 60 + std::min(*second, 59) - offset;
  if (*second == 60) nanos = 999'999'999;
  return TimeStamp{seconds, static_cast<std::int32_t>(nanos)};
}

TimeStamp wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimeStamp{ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec)};
}

std::int64_t unix_millis(TimeStamp instant) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(instant.seconds, kMillisPerSecond, &ms)) return instant.seconds < 0 ? INT64_MIN : INT64_MAX;
  return saturating_add(ms, floor_div(instant.nanos, kNanosPerMilli));
}

double uptime_now() {
  // CLOCK_MONOTONIC does not advance while the system is suspended.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace kestrova_core
