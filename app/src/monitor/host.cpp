/*
 * Reads time from kestrova_core and gives the monitor loop a pause that another thread can cut
 * short through wake().
 */
#include "kestrova_app/monitor/host.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrova_app::monitor {

namespace {

class SystemClock final : public Clock {
 public:
  double uptime() override { return kestrova_core::uptime_now(); }
  kestrova_core::TimeStamp wall() override { return kestrova_core::wall_now(); }

  void sleep(double seconds) override {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::duration<double>(seconds));
    std::unique_lock guard(lock_);
    woken_ = false;
    // The predicate sends spurious wakeups back to waiting until the steady-clock deadline, which
    // wall-clock changes don't move.
    cv_.wait_until(guard, deadline, [&] { return woken_; });
  }

  void wake() override {
    {
      std::lock_guard guard(lock_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace

Clock& system_clock() {
  // Never deleted, so detached threads can use it until the process ends.
  static auto* clock = new SystemClock();
  return *clock;
}

}  // namespace kestrova_app::monitor
