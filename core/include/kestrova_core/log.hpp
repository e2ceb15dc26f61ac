// The logging facade every module emits through.
//
// An event has a level, a target (the module path, such as "kestrova_core::outbox"), a message
// and named fields. The macros ask the installed subscriber's filter before they build
// anything, so an event below the filter costs a load and a compare or two:
//
//   constexpr std::string_view kTarget = "kestrova_core::outbox";
//   KLOG_WARN(kTarget, "sealing failed", {"lines", count}, {"error", e.to_string()});
//
// The application's log layer (kestrova_app::logs) installs the subscriber; before that,
// every event goes nowhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kestrova_core::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// The name written into lines: "trace" … "error".
std::string_view level_name(Level level);

// Reads a level name in any ASCII case ("debug", "WARN"); anything else gives nullopt.
std::optional<Level> parse_level(std::string_view text);

// The debug text of a float: the shortest text that reads back exactly, always with a
// fraction or an exponent ("1.0", "0.1", "1e16", "1.5e-5", "NaN", "inf", "-inf").
std::string float_text(double value);

// One named field. Integers and booleans stay numbers and booleans; every other value is
// carried as text (a float as its `float_text`). A field lives only as long as the macro call
// that makes it, so a text the caller holds is borrowed rather than copied; a text made for
// the field (a float's, or a temporary string moved in) is kept in the field.
struct Field {
  using Value = std::variant<std::int64_t, std::uint64_t, bool, std::string, std::string_view>;

  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && std::is_signed_v<T>
  Field(std::string_view n, T v) : name(n), value(std::int64_t{v}) {}
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && std::is_unsigned_v<T>
  Field(std::string_view n, T v) : name(n), value(std::uint64_t{v}) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(float_text(v)) {}
  Field(std::string_view n, std::string&& v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}

  std::string_view name;
  Value value;
};

// The text of a field's value, kept or borrowed; nullopt for a number or a boolean.
inline std::optional<std::string_view> text_of(const Field::Value& value) {
  if (const auto* kept = std::get_if<std::string>(&value)) return *kept;
  if (const auto* borrowed = std::get_if<std::string_view>(&value)) return *borrowed;
  return std::nullopt;
}

// What a subscriber keeps about one call site of the macros below (the order in which it
// writes that site's fields, say). Every macro call has its own, made empty at compile time
// and never destroyed; the subscriber fills it at the site's first event and must still check
// that an event matches what it kept.
struct CallSite {
  std::atomic<const void*> memo{nullptr};
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  CallSite* site = nullptr;  // absent for events that no macro made
};

// Receives every event that passes its own filter.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Whether an event of this level and target would be recorded. Must be cheap.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // The most verbose level `enabled` can ever admit, for any target; events below it are
  // refused before the subscriber is asked.
  virtual Level max_level() const { return Level::trace; }
  // Records one event; called on the emitting thread.
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide subscriber once; later calls are ignored and answer false.
// The subscriber must live for the rest of the process.
bool set_subscriber(Subscriber* subscriber);

namespace detail {
// One past the most severe level while no subscriber is installed: nothing passes.
inline constexpr std::uint8_t kNothing = 5;
// The installed subscriber's `max_level`; read on every event, so kept beside the check.
inline std::atomic<std::uint8_t> lowest_level{kNothing};
bool subscriber_enabled(Level level, std::string_view target);
}  // namespace detail

// Whether the installed subscriber wants this event (false before one is installed).
inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) < detail::lowest_level.load(std::memory_order_relaxed))
    return false;
  return detail::subscriber_enabled(level, target);
}

// Hands an event to the installed subscriber.
void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields = {}, CallSite* site = nullptr);

}  // namespace kestrova_core::log

#define KLOG(level, target, message, ...)                                                     \
  do {                                                                                        \
    if (::kestrova_core::log::enabled((level), (target))) {                                  \
      static ::kestrova_core::log::CallSite kestrova_log_site;                                \
      ::kestrova_core::log::dispatch((level), (target), (message), {__VA_ARGS__},             \
                                     &kestrova_log_site);                                     \
    }                                                                                         \
  } while (false)

#define KLOG_TRACE(target, message, ...) \
  KLOG(::kestrova_core::log::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_DEBUG(target, message, ...) \
  KLOG(::kestrova_core::log::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_INFO(target, message, ...) \
  KLOG(::kestrova_core::log::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_WARN(target, message, ...) \
  KLOG(::kestrova_core::log::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_ERROR(target, message, ...) \
  KLOG(::kestrova_core::log::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
