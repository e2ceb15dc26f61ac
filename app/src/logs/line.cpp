#include "kestrova_app/logs/line.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "kestrova_app/logs/mask.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_app::logs {
namespace json = kestrova_core::json;
namespace log = kestrova_core::log;
namespace {

constexpr std::uint32_t kLastMillisecond = 999;

std::int64_t whole_seconds(double x) {
  if (std::isnan(x)) return 0;
  const double f = std::floor(x);
  if (f >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// The fraction's milliseconds, truncated; 0 for NaN and the infinities. The fraction of a
// tiny negative value rounds to a whole second (−1e-17 − floor(−1e-17) is 1.0 in doubles),
// though the value itself lies in the last millisecond of the second before.
std::uint32_t milliseconds(double x) {
  const double ms = (x - std::floor(x)) * 1000;
  return ms > 0 ? std::min(static_cast<std::uint32_t>(ms), kLastMillisecond) : 0;
}

}  // namespace

void Fields::record(std::string_view name, log::Field::Value value) {
  if (auto* text = std::get_if<std::string>(&value); text && name == "message") {
    message = std::move(*text);
    return;
  }
  for (auto& [known, slot] : fields) {
    if (known == name) {
      slot = std::move(value);
      return;
    }
  }
  fields.emplace_back(name, std::move(value));
}

Fields masked_fields(const log::Event& event) {
  Fields out;
  out.message = std::string(event.message);
  out.fields.reserve(event.fields.size());
  for (const auto& field : event.fields) {
    // The message is masked once, whichever text ends up as the message.
    if (field.name == "message" && std::holds_alternative<std::string>(field.value)) {
      out.record(field.name, field.value);
      continue;
    }
    auto [name, value] = mask_entry(field.name, field.value);
    out.record(name, std::move(value));
  }
  out.message = mask_text(out.message);
  return out;
}

json::Value fields_json(const Fields& fields) {
  json::Value out = json::Value::object();
  for (const auto& [name, value] : fields.fields)
    std::visit([&, n = std::string(name)](const auto& v) { out[n] = v; }, value);
  return out;
}

std::string log_line(log::Level level, std::string_view target, const Fields& masked, double time) {
  const std::string ts = iso(time);
  const std::string_view level_text = log::level_name(level);
  struct Member {
    std::string_view key;
    const log::Field::Value* value;  // null for the layer's own texts
    std::string_view text;
  };
  std::vector<Member> members;
  members.reserve(masked.fields.size() + 4);
  for (const auto& [name, value] : masked.fields)
    if (name != "ts" && name != "level" && name != "target" && name != "message")
      members.push_back({name, &value, {}});
  members.push_back({"ts", nullptr, ts});
  members.push_back({"level", nullptr, level_text});
  members.push_back({"target", nullptr, target});
  members.push_back({"message", nullptr, masked.message});
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    // Most keys differ in their first byte; compare that before the whole text.
    if (!a.key.empty() && !b.key.empty() && a.key.front() != b.key.front())
      return static_cast<unsigned char>(a.key.front()) < static_cast<unsigned char>(b.key.front());
    return a.key < b.key;
  });

  std::string line;
  line.reserve(256);
  line.append("{", 1);
  for (const auto& member : members) {
    if (line.size() > 1) line.append(",", 1);
    json::append_string(line, member.key);
    line.append(":", 1);
    if (!member.value) {
      json::append_string(line, member.text);
      continue;
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) json::append_string(line, v);
          else if constexpr (std::is_same_v<T, bool>) line.append(v ? "true" : "false");
          else {
            const fmt::format_int digits(v);
            line.append(digits.data(), digits.size());
          }
        },
        *member.value);
  }
  line.append("}", 1);
  return line;
}

std::string iso(double seconds) {
  const std::int64_t s = whole_seconds(seconds);
  const std::uint32_t ms = milliseconds(seconds);
  // Lines come many to a second: the date and time part is kept per thread and only the
  // milliseconds are written anew.
  thread_local std::int64_t cached_second = 0;
  thread_local std::string cached_prefix;
  if (cached_prefix.empty() || cached_second != s) {
    const auto [days, second_of_day] = kestrova_core::split_days(s);
    cached_prefix = fmt::format("{}T{:02}:{:02}:{:02}.", kestrova_core::date_text(kestrova_core::civil_date(days)),
                                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
    cached_second = s;
  }
  std::string text;
  text.reserve(cached_prefix.size() + 4);
  text += cached_prefix;
  const char fraction[] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), 'Z'};
  text.append(fraction, sizeof fraction);
  return text;
}

}  // namespace kestrova_app::logs
