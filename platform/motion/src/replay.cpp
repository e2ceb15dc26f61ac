/*
 * Plays recorded samples to a handler at their recorded pace. The service gives each manager its
 * own copy of the trace path and a reference to the shared clock. The file is read on the
 * manager's thread, so an unusable trace shows as a logged warning while start_updates returns
 * normally. On that thread Replay works out when a sample is due, the clock waits for that time
 * and the handler gets the sample, until a stop request ends the wait and the loop.
 */
#include "kestrova_platform/motion/replay.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kestrova_core/log.hpp"
#include "kestrova_core/panic.hpp"
#include "kestrova_core/time.hpp"
#include "kestrova_platform/motion/trace.hpp"

namespace kestrova_platform::motion {
namespace {

using kestrova_core::posture::motion::AuthorizationStatus;
using kestrova_core::posture::motion::DeviceMotion;
using kestrova_core::posture::motion::MotionManager;
using kestrova_core::posture::motion::UpdateHandler;

constexpr std::string_view kTarget = "kestrova_platform::motion";
// The pace of a trace that holds a single sample.
constexpr double kLoneSampleInterval = 0.04;

class MonotonicClock : public ReplayClock {
 public:
  double now() override { return kestrova_core::uptime_now(); }

  bool wait_until(double time, std::stop_token stop) override {
    // std::chrono::steady_clock reads the same monotonic clock as uptime_now.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(time - kestrova_core::uptime_now());
    // Nothing notifies this local condition variable and the predicate stays false, so the wait
    // ends at the deadline or on a stop request, and at once when the deadline has passed.
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock guard(lock);
    wake.wait_until(guard, stop, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline),
                    [] { return false; });
    return !stop.stop_requested();
  }
};

class TraceManager : public MotionManager {
 public:
  TraceManager(std::optional<std::filesystem::path> trace, ReplayClock& clock)
      : trace_(std::move(trace)), clock_(clock) {}
  ~TraceManager() override { stop_updates(); }

  void start_updates(UpdateHandler handler) override {
    stop_updates();
    if (!trace_) return;
    thread_ = std::jthread([this, handler = std::move(handler)](std::stop_token stop) {
      kestrova_core::guard_thread([&] { replay(handler, stop); });
    });
  }

  // Returns once the thread has ended, so the handler is not called afterwards. The handler itself
  // must not call this, since a thread cannot join itself.
  void stop_updates() override {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    thread_ = {};
  }

 private:
  void replay(const UpdateHandler& handler, std::stop_token stop) {
    auto samples = read_trace_file(*trace_);
    if (!samples) {
      KLOG_WARN(kTarget, "motion trace unusable", {"error", samples.error().to_string()});
      return;
    }
    if (samples->empty()) {
      KLOG_WARN(kTarget, "motion trace holds no sample", {"path", trace_->string()});
      return;
    }
    // The clock is read after the file, so loading time does not make the first samples late.
    Replay replay(std::move(*samples), clock_.now());
    while (true) {
      const DeviceMotion sample = replay.next();
      if (!clock_.wait_until(sample.timestamp, stop)) return;
      handler(&sample);
    }
  }

  std::optional<std::filesystem::path> trace_;
  ReplayClock& clock_;
  std::jthread thread_;
};

}  // namespace

ReplayClock& monotonic_clock() {
  // Not destroyed at exit, so a replay thread still running then keeps a valid clock.
  static auto* clock = new MonotonicClock;
  return *clock;
}

Replay::Replay(std::vector<DeviceMotion> trace, double start)
    : trace_(std::move(trace)), start_(start) {
  if (trace_.empty()) kestrova_core::panic("a motion replay needs at least one sample");
  const double span = trace_.back().timestamp - trace_.front().timestamp;
  // Times 10.0, 10.5 and 11.0 give span 1.0, interval 0.5 and period 1.5, so the next loop starts
  // 0.5 s after the last sample.
  const double interval = trace_.size() > 1 ? span / double(trace_.size() - 1) : kLoneSampleInterval;
  period_ = span + interval;
}

DeviceMotion Replay::next() {
  DeviceMotion sample = trace_[index_];
  // Multiplying by the loop count, instead of adding up periods, keeps rounding errors from piling
  // up.
  sample.timestamp = start_ + double(loop_) * period_ + (sample.timestamp - trace_.front().timestamp);
  if (++index_ == trace_.size()) {
    index_ = 0;
    ++loop_;
  }
  return sample;
}

std::optional<std::filesystem::path> trace_path_from_environment() {
  const char* value = std::getenv(kTraceVariable);
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

TraceMotionService::TraceMotionService(std::optional<std::filesystem::path> trace, ReplayClock& clock)
    : trace_(std::move(trace)), clock_(clock) {}

AuthorizationStatus TraceMotionService::authorization_status() const {
  return trace_ ? AuthorizationStatus::authorized : AuthorizationStatus::restricted;
}

std::unique_ptr<MotionManager> TraceMotionService::make_manager() {
  return std::make_unique<TraceManager>(trace_, clock_);
}

}  // namespace kestrova_platform::motion
