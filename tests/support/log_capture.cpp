/*
 * Collects log events in one process-wide list and lets each capture read its own slice. The
 * recorder stores events of every level and target; a capture keeps only its target and the list's
 * length at construction, and filters when it is read. The list only grows, so that starting index
 * stays valid, and the recorder's mutex guards both sides.
 */
#include "support/log_capture.hpp"

#include <mutex>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

#include "kestrova_core/log.hpp"

namespace kestrova_test {
namespace {

namespace log = kestrova_core::log;

std::string text_of(const log::Field::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Booleans are told apart before the numeric fallback, as std::to_string(true) would give
        // "1".
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) return std::string(v);
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else return std::to_string(v);
      },
      value);
}

struct Recorded {
  std::string target;
  CapturedEvent event;
};

class Recorder final : public log::Subscriber {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Event& event) override {
    std::lock_guard lock(mutex);
    CapturedEvent captured{std::string(log::level_name(event.level)), std::string(event.message), {}};
    for (const auto& field : event.fields) captured.fields.emplace_back(std::string(field.name), text_of(field.value));
    events.push_back({std::string(event.target), std::move(captured)});
  }

  mutable std::mutex mutex;
  std::vector<Recorded> events;
};

Recorder& recorder() {
  // Installed on first use and never deleted, so events logged while the process exits still reach
  // a live object.
  static Recorder* installed = [] {
    auto* r = new Recorder();
    EXPECT_TRUE(log::set_subscriber(r)) << "another log subscriber is installed";
    return r;
  }();
  return *installed;
}

}  // namespace

std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& [field_name, value] : fields)
    if (field_name == name) return value;
  return {};
}

LogCapture::LogCapture(std::string_view target) : target_(target) {
  auto& r = recorder();
  std::lock_guard lock(r.mutex);
  // With 5 events already recorded, start_ is 5 and the next event, at index 5, is the first one
  // seen.
  start_ = r.events.size();
}

std::vector<CapturedEvent> LogCapture::events() const {
  auto& r = recorder();
  std::lock_guard lock(r.mutex);
  std::vector<CapturedEvent> found;
  for (std::size_t i = start_; i < r.events.size(); ++i)
    if (r.events[i].target == target_) found.push_back(r.events[i].event);
  return found;
}

}  // namespace kestrova_test
