#include "support/log_capture.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "kestrova_core/log.hpp"

namespace kestrova_test {
namespace {

namespace log = kestrova_core::log;

struct Recorded {
  std::string target;
  CapturedEvent event;
};

class Recorder final : public log::Subscriber {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Event& event) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(event.target),
                      {std::string(log::level_name(event.level)), std::string(event.message)}});
  }

  mutable std::mutex mutex;
  std::vector<Recorded> events;
};

Recorder& recorder() {
  static Recorder* installed = [] {
    auto* r = new Recorder();
    EXPECT_TRUE(log::set_subscriber(r)) << "another log subscriber is installed";
    return r;
  }();
  return *installed;
}

}  // namespace

LogCapture::LogCapture(std::string_view target) : target_(target) {
  auto& r = recorder();
  std::lock_guard lock(r.mutex);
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
