#include "kestrova_app/logs/line.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>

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

void append_iso(std::string& out, double seconds) {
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
  out += cached_prefix;
  const char fraction[] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), 'Z'};
  out.append(fraction, sizeof fraction);
}

// The members of a line that are the layer's own rather than an event's field.
enum Own : std::int32_t { kTs = -1, kLevel = -2, kTarget = -3, kMessage = -4 };

// How the lines of one call site are written: the members in the byte order of their keys,
// each key already in JSON, and what each member's value comes from.
struct LinePlan {
  struct Member {
    std::string key;      // the key, quoted and escaped, and its colon
    std::int32_t source;  // the field's index, or an `Own` member
  };
  // The name and value kind of every field the plan was made for, to tell whether an event of
  // the same call site still matches (a site may name its fields at run time).
  std::vector<std::pair<std::string, std::size_t>> fields;
  std::vector<Member> members;
  // The text field that replaces the event's message (the last one named "message"), or -1.
  std::int32_t message = -1;

  explicit LinePlan(std::span<const log::Field> event_fields);
  bool matches(std::span<const log::Field> event_fields) const;
};

LinePlan::LinePlan(std::span<const log::Field> event_fields) {
  fields.reserve(event_fields.size());
  for (const auto& field : event_fields) fields.emplace_back(std::string(field.name), field.value.index());
  const auto add = [&](std::string_view name, std::int32_t source) {
    std::string key;
    json::append_string(key, name);
    key += ':';
    members.push_back({std::move(key), source});
  };
  for (std::size_t i = 0; i < event_fields.size(); ++i) {
    const std::string_view name = event_fields[i].name;
    if (name == "message" && std::holds_alternative<std::string>(event_fields[i].value))
      message = static_cast<std::int32_t>(i);
    if (name == "ts" || name == "level" || name == "target" || name == "message") continue;
    // A later field of the same name replaces an earlier one.
    const bool replaced = std::any_of(event_fields.begin() + static_cast<std::ptrdiff_t>(i) + 1, event_fields.end(),
                                      [&](const log::Field& later) { return later.name == name; });
    if (!replaced) add(name, static_cast<std::int32_t>(i));
  }
  add("ts", kTs);
  add("level", kLevel);
  add("target", kTarget);
  add("message", kMessage);
  const auto name = [&](const Member& m) -> std::string_view {
    switch (m.source) {
      case kTs: return "ts";
      case kLevel: return "level";
      case kTarget: return "target";
      case kMessage: return "message";
      default: return fields[static_cast<std::size_t>(m.source)].first;
    }
  };
  std::sort(members.begin(), members.end(), [&](const Member& a, const Member& b) { return name(a) < name(b); });
}

bool LinePlan::matches(std::span<const log::Field> event_fields) const {
  if (event_fields.size() != fields.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (event_fields[i].value.index() != fields[i].second || event_fields[i].name != fields[i].first) return false;
  return true;
}

// The plan of the event's call site, made at its first event; `scratch` holds the plan of an
// event that no macro made or that does not match its site's plan.
const LinePlan& plan_of(const log::Event& event, std::optional<LinePlan>& scratch) {
  if (event.site) {
    auto* known = static_cast<const LinePlan*>(event.site->memo.load(std::memory_order_acquire));
    if (!known) {
      // Plans live as long as their call sites, that is for the rest of the process.
      auto* made = new LinePlan(event.fields);
      const void* expected = nullptr;
      if (event.site->memo.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
      delete made;
      known = static_cast<const LinePlan*>(expected);
    }
    if (known->matches(event.fields)) return *known;
  }
  return scratch.emplace(event.fields);
}

void append_value(std::string& out, const log::Field::Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += '"';
          append_masked_json(out, v);
          out += '"';
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else {
          const fmt::format_int digits(v);
          out.append(digits.data(), digits.size());
        }
      },
      value);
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

void append_line(std::string& out, const log::Event& event, double time) {
  std::optional<LinePlan> scratch;
  const LinePlan& plan = plan_of(event, scratch);
  out += '{';
  for (const auto& member : plan.members) {
    if (&member != &plan.members.front()) out += ',';
    out += member.key;
    switch (member.source) {
      case kTs:
        out += '"';
        append_iso(out, time);
        out += '"';
        break;
      case kLevel: json::append_string(out, log::level_name(event.level)); break;
      case kTarget: json::append_string(out, event.target); break;
      case kMessage:
        out += '"';
        append_masked_json(out, plan.message < 0 ? event.message
                                                 : std::get<std::string>(event.fields[static_cast<std::size_t>(plan.message)].value));
        out += '"';
        break;
      default: append_value(out, event.fields[static_cast<std::size_t>(member.source)].value);
    }
  }
  out += '}';
}

std::string iso(double seconds) {
  std::string text;
  append_iso(text, seconds);
  return text;
}

}  // namespace kestrova_app::logs
