#include "kestrova_app/logs/line.hpp"

#include <algorithm>
#include <array>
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
constexpr std::size_t kLevels = 5;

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

// Room for the longest time text: a sign and twelve digits of year, then
// "-MM-DDTHH:MM:SS.mmmZ".
constexpr std::size_t kIsoCapacity = 48;

// Writes the time text at `out`, which has room for `kIsoCapacity` bytes; returns its end.
char* write_iso(char* out, double seconds) {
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
  out = std::copy(cached_prefix.begin(), cached_prefix.end(), out);
  const char fraction[] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), 'Z'};
  return std::copy(std::begin(fraction), std::end(fraction), out);
}

// The members of a line that are the layer's own rather than an event's field.
enum Own : std::int32_t { kTs = -1, kLevel = -2, kTarget = -3, kMessage = -4 };

// How the lines of one call site are written: the members in the byte order of their keys,
// as steps that each write a stretch of fixed text (the end of the value before, commas,
// keys, colons, quotes, the target) and then one value, and the fixed text after the last.
struct LinePlan {
  struct Step {
    std::string before;
    std::int32_t source;  // the field's index, or an `Own` member
  };
  // The name and value kind of every field the plan was made for, and the target, to tell
  // whether an event of the same call site still matches (a site may name its fields at run
  // time).
  std::vector<std::pair<std::string, std::size_t>> fields;
  std::string target;
  std::vector<Step> steps;
  std::string after;
  std::size_t fixed_size = 0;  // the bytes of all fixed texts
  // The text field that replaces the event's message (the last one named "message"), or -1.
  std::int32_t message = -1;

  LinePlan(std::span<const log::Field> event_fields, std::string_view event_target);
  bool matches(const log::Event& event) const;
};

LinePlan::LinePlan(std::span<const log::Field> event_fields, std::string_view event_target)
    : target(event_target) {
  fields.reserve(event_fields.size());
  for (const auto& field : event_fields) fields.emplace_back(std::string(field.name), field.value.index());
  struct Member {
    std::string_view name;
    std::int32_t source;
    bool text;
  };
  std::vector<Member> members;
  for (std::size_t i = 0; i < event_fields.size(); ++i) {
    const std::string_view name = fields[i].first;
    const bool text = log::text_of(event_fields[i].value).has_value();
    if (name == "message" && text) message = static_cast<std::int32_t>(i);
    if (name == "ts" || name == "level" || name == "target" || name == "message") continue;
    // A later field of the same name replaces an earlier one.
    const bool replaced = std::any_of(event_fields.begin() + static_cast<std::ptrdiff_t>(i) + 1, event_fields.end(),
                                      [&](const log::Field& later) { return later.name == name; });
    if (!replaced) members.push_back({name, static_cast<std::int32_t>(i), text});
  }
  members.push_back({"ts", kTs, true});
  members.push_back({"level", kLevel, false});
  members.push_back({"target", kTarget, false});
  members.push_back({"message", kMessage, true});
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });

  std::string fixed = "{";
  for (const auto& [name, source, text] : members) {
    if (&name != &members.front().name) fixed += ',';
    json::append_string(fixed, name);
    fixed += ':';
    if (source == kTarget) {
      json::append_string(fixed, target);
      continue;
    }
    if (text) fixed += '"';
    steps.push_back({std::move(fixed), source});
    fixed.clear();
    if (text) fixed += '"';
  }
  after = fixed + "}";
  fixed_size = after.size();
  for (const auto& step : steps) fixed_size += step.before.size();
}

bool LinePlan::matches(const log::Event& event) const {
  if (event.fields.size() != fields.size() || event.target != target) return false;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (event.fields[i].value.index() != fields[i].second || event.fields[i].name != fields[i].first) return false;
  return true;
}

// The plan of the event's call site, made at its first event; `scratch` holds the plan of an
// event that no macro made or that does not match its site's plan.
const LinePlan& plan_of(const log::Event& event, std::optional<LinePlan>& scratch) {
  if (event.site) {
    auto* known = static_cast<const LinePlan*>(event.site->memo.load(std::memory_order_acquire));
    if (!known) {
      // Plans live as long as their call sites, that is for the rest of the process.
      auto* made = new LinePlan(event.fields, event.target);
      const void* expected = nullptr;
      if (event.site->memo.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
      delete made;
      known = static_cast<const LinePlan*>(expected);
    }
    if (known->matches(event)) return *known;
  }
  return scratch.emplace(event.fields, event.target);
}

// The level's name as a JSON text.
const std::string& level_text(log::Level level) {
  static const auto texts = [] {
    std::array<std::string, kLevels> out;
    for (std::size_t i = 0; i < kLevels; ++i) json::append_string(out[i], log::level_name(static_cast<log::Level>(i)));
    return out;
  }();
  return texts[std::min<std::size_t>(static_cast<std::size_t>(level), kLevels - 1)];
}

char* put(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

// The most bytes a field's value takes in the line.
std::size_t value_room(const log::Field::Value& value) {
  if (const auto text = log::text_of(value)) return kMaskedBytesPerByte * text->size();
  return std::numeric_limits<std::uint64_t>::digits10 + 2;  // the digits, a sign, or "false"
}

// Writes a field's value at `out`, between the fixed texts of its step and the next (which
// hold a text's quotes); returns its end.
char* write_value(char* out, const log::Field::Value& value) {
  if (const auto text = log::text_of(value)) return write_masked_json(out, *text);
  if (const auto* flag = std::get_if<bool>(&value)) return put(out, *flag ? "true" : "false");
  return std::visit(
      [&](const auto& v) -> char* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          const fmt::format_int digits(v);
          return put(out, {digits.data(), digits.size()});
        }
        return out;
      },
      value);
}

}  // namespace

void Fields::record(std::string_view name, log::Field::Value value) {
  if (const auto text = log::text_of(value); text && name == "message") {
    message = std::string(*text);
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
    if (field.name == "message" && log::text_of(field.value)) {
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
  for (const auto& [name, value] : fields.fields) {
    std::visit(
        [&, n = std::string(name)](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) out[n] = std::string(v);
          else out[n] = v;
        },
        value);
  }
  return out;
}

void append_line(std::string& out, const log::Event& event, double time) {
  std::optional<LinePlan> scratch;
  const LinePlan& plan = plan_of(event, scratch);
  const std::string_view message =
      plan.message < 0 ? event.message : *log::text_of(event.fields[static_cast<std::size_t>(plan.message)].value);
  char ts[kIsoCapacity];
  const std::string_view ts_text(ts, static_cast<std::size_t>(write_iso(ts, time) - ts));
  const std::string& level = level_text(event.level);

  // The line is written in place, in room made for the longest it can be (and never filled
  // first).
  std::size_t room = plan.fixed_size + ts_text.size() + level.size() + kMaskedBytesPerByte * message.size();
  for (const auto& step : plan.steps)
    if (step.source >= 0) room += value_room(event.fields[static_cast<std::size_t>(step.source)].value);
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + room, [&](char* data, std::size_t) {
    char* at = data + start;
    for (const auto& step : plan.steps) {
      at = put(at, step.before);
      switch (step.source) {
        case kTs: at = put(at, ts_text); break;
        case kLevel: at = put(at, level); break;
        case kMessage: at = write_masked_json(at, message); break;
        default: at = write_value(at, event.fields[static_cast<std::size_t>(step.source)].value);
      }
    }
    at = put(at, plan.after);
    return static_cast<std::size_t>(at - data);
  });
}

std::string iso(double seconds) {
  char text[kIsoCapacity];
  return std::string(text, write_iso(text, seconds));
}

}  // namespace kestrova_app::logs
