/*
 * Holds the process's single log subscriber and passes events to it, next to helpers that turn
 * levels and floating-point values into text. `set_subscriber` installs the pointer once;
 * `subscriber_enabled` and `dispatch` then load it, and both do without a subscriber quietly.
 */
#include "kestrova_core/log.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kestrova_core::log {
namespace {

std::atomic<Subscriber*> installed{nullptr};

// Magnitudes outside [1e-4, 1e16) are written with an exponent.
constexpr double kSmallestPlain = 1e-4;
constexpr double kLargestPlain = 1e16;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "trace";
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
  }
  return "error";
}

// Accepts a level name in any mix of ASCII case, but only at its exact length: "WARN" parses,
// "warning" and " warn" do not.
std::optional<Level> parse_level(std::string_view text) {
  for (Level level : {Level::trace, Level::debug, Level::info, Level::warn, Level::error}) {
    std::string_view name = level_name(level);
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = ascii_lower(text[i]) == name[i];
    if (same) return level;
  }
  return std::nullopt;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-trip digits come from the scientific form "d.ddde±xx".
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  std::string_view sci(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  // For 0.0015 the scientific form is "1.5e-03", giving the digits "15" and the exponent -3.
  int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());

  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < kSmallestPlain || magnitude >= kLargestPlain)) {
    out += digits.front();
    if (digits.size() > 1) out += '.' + digits.substr(1);
    out += 'e' + std::to_string(exponent);
    return out;
  }
  if (magnitude == 0) exponent = 0;
  if (exponent >= 0) {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    // 1500 has the digits "15" and exponent 3, so `whole` is 4 and two zeros are added: "1500.0".
    // 12.5 has more digits than its two whole places and is split instead.
    if (digits.size() <= whole) {
      out += digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, whole) + '.' + digits.substr(whole);
    }
  } else {
    // Exponent -3 puts two zeros after the point: "0.0015".
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

bool set_subscriber(Subscriber* subscriber) {
  if (!subscriber) return false;
  Subscriber* expected = nullptr;
  // The first subscriber stays for good, as nothing resets the pointer; it must therefore outlive
  // every later `dispatch`.
  if (!installed.compare_exchange_strong(expected, subscriber)) return false;
  detail::lowest_level.store(static_cast<std::uint8_t>(subscriber->max_level()),
                             std::memory_order_release);
  return true;
}

bool detail::subscriber_enabled(Level level, std::string_view target) {
  Subscriber* s = installed.load(std::memory_order_acquire);
  return s && s->enabled(level, target);
}

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields, CallSite* site) {
  // The event only borrows the message and fields from the caller, so a subscriber that keeps them
  // past `on_event` has to copy them.
  if (Subscriber* s = installed.load(std::memory_order_acquire))
    s->on_event(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size()), site});
}

}  // namespace kestrova_core::log
