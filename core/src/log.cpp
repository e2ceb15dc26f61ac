#include "kestrova_core/log.hpp"

#include <atomic>

#include <fmt/format.h>

namespace kestrova_core::log {
namespace {

std::atomic<Subscriber*> installed{nullptr};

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

Field::Field(std::string_view n, double v) : name(n), value(fmt::format("{}", v)) {}

bool set_subscriber(Subscriber* subscriber) {
  Subscriber* expected = nullptr;
  return installed.compare_exchange_strong(expected, subscriber);
}

bool enabled(Level level, std::string_view target) {
  Subscriber* s = installed.load(std::memory_order_acquire);
  return s && s->enabled(level, target);
}

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) {
  if (Subscriber* s = installed.load(std::memory_order_acquire))
    s->on_event(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace kestrova_core::log
