/*
 * Tests replaying recorded motion samples as if they were live. Replay shifts the samples'
 * timestamps onto a clock's time and loops over them without end; TraceMotionService makes
 * managers that deliver such a replay to a handler from a thread of their own. Most service tests
 * use InstantClock, whose waits return at once, so hours of trace would pass in moments and
 * Collected has to guard what the handler receives. The last test checks the real monotonic clock.
 */
#include "kestrova_platform/motion/replay.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova_platform/motion/trace.hpp"
#include "support/temp_dir.hpp"

using namespace kestrova_platform::motion;
using kestrova_core::posture::motion::AuthorizationStatus;
using kestrova_core::posture::motion::DeviceMotion;

namespace {

// The w component serves as a tag, so a replayed sample can be matched to its source once its
// timestamp has changed.
DeviceMotion at(double time, double qw = 1) {
  DeviceMotion sample;
  sample.timestamp = time;
  sample.quaternion.w = qw;
  return sample;
}

// A clock whose waits return at once, having moved the time on to their deadline.
class InstantClock : public ReplayClock {
 public:
  explicit InstantClock(double start) : now_(start) {}
  double now() override { return now_; }
  bool wait_until(double time, std::stop_token stop) override {
    // A deadline already past leaves the time alone, so the clock does not run backwards.
    if (time > now_) now_ = time;
    // False tells the waiting side that a stop was requested, which is how an endless replay gets
    // to finish.
    return !stop.stop_requested();
  }

 private:
  std::atomic<double> now_;
};

// Collects what a handler receives, and lets the test wait for a number of updates.
struct Collected {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<double> times;

  bool wait_for(std::size_t count) {
    std::unique_lock guard(lock);
    // The count is checked under the lock before sleeping, so updates that came earlier are not
    // missed. The result is false if too few arrive within 20 seconds.
    return arrived.wait_for(guard, std::chrono::seconds(20), [&] { return times.size() >= count; });
  }
  std::size_t size() {
    std::lock_guard guard(lock);
    return times.size();
  }
};

}  // namespace

TEST(MotionReplay, TimesMoveOntoTheClockAndKeepIncreasingAcrossLoops) {
  Replay replay({at(10.0, 1), at(10.02, 2), at(10.05, 3)}, 500);
  EXPECT_NEAR(replay.period(), 0.075, 1e-12);  // span 0.05 plus the mean interval 0.025
  // The offsets 0, 0.02 and 0.05 come round again 0.075 later as 0.075, 0.095 and 0.125. Without
  // the added mean interval, the first sample of a loop would share its time with the last of the
  // loop before.
  const double expected[] = {500, 500.02, 500.05, 500.075, 500.095, 500.125, 500.15, 500.17};
  double previous = 0;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto sample = replay.next();
    EXPECT_NEAR(sample.timestamp, expected[i], 1e-9) << i;
    EXPECT_GT(sample.timestamp, previous) << i;
    EXPECT_EQ(sample.quaternion.w, double(i % 3 + 1)) << "other fields kept";
    previous = sample.timestamp;
  }
}

TEST(MotionReplay, ASingleSampleRepeatsAtItsOwnPace) {
  // One sample has no interval to average, so the replay falls back to steps of 0.04 seconds.
  Replay replay({at(3)}, 100);
  EXPECT_EQ(replay.next().timestamp, 100);
  EXPECT_NEAR(replay.next().timestamp, 100.04, 1e-12);
  EXPECT_NEAR(replay.next().timestamp, 100.08, 1e-12);
}

TEST(TraceMotionService, WithoutATraceMotionIsRestrictedAndSilent) {
  InstantClock clock(0);
  TraceMotionService service(std::nullopt, clock);
  EXPECT_EQ(service.authorization_status(), AuthorizationStatus::restricted);
  std::atomic<int> calls = 0;
  auto manager = service.make_manager();
  manager->start_updates([&](const DeviceMotion*) { ++calls; });
  manager->stop_updates();
  EXPECT_EQ(calls, 0);
}

TEST(TraceMotionService, ReplaysTheTraceOnItsOwnThreadUntilStopped) {
  kestrova_test::TempDir dir;
  std::ofstream(dir / "trace.csv") << kTraceHeader << "\n"
                                   << "7.0,0,0,0,1,0,0,-1,0,0,0,0,0,0,1\n"
                                   << "7.5,0,0,0,1,0,0,-1,0,0,0,0,0,0,1\n";
  InstantClock clock(1000);
  TraceMotionService service(dir / "trace.csv", clock);
  EXPECT_EQ(service.authorization_status(), AuthorizationStatus::authorized);

  Collected collected;
  // The handler captures a copy of this pointer, so a use count back at 1 after stopping proves
  // the handler was destroyed.
  auto token = std::make_shared<int>(0);
  auto manager = service.make_manager();
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> on_caller_thread = false;
  manager->start_updates([&, token](const DeviceMotion* update) {
    if (std::this_thread::get_id() == caller) on_caller_thread = true;
    std::lock_guard guard(collected.lock);
    collected.times.push_back(update->timestamp);
    collected.arrived.notify_all();
  });
  ASSERT_TRUE(collected.wait_for(5));
  manager->stop_updates();
  EXPECT_EQ(token.use_count(), 1) << "the handler is released once stopped";
  EXPECT_FALSE(on_caller_thread);

  // size() locks the same non-recursive mutex, so it has to be called before the guard below is
  // taken.
  const auto count = collected.size();
  std::lock_guard guard(collected.lock);
  // The trace spans 0.5 and its mean interval is 0.5, so it repeats every second: 1000 and 1000.5,
  // then 1001 and 1001.5.
  EXPECT_DOUBLE_EQ(collected.times[0], 1000);
  EXPECT_DOUBLE_EQ(collected.times[1], 1000.5);
  EXPECT_DOUBLE_EQ(collected.times[2], 1001);
  EXPECT_DOUBLE_EQ(collected.times[3], 1001.5);
  for (std::size_t i = 1; i < count; ++i) EXPECT_GT(collected.times[i], collected.times[i - 1]);
  EXPECT_EQ(collected.times.size(), count);
}

TEST(TraceMotionService, AnUnreadableTraceDeliversNothing) {
  kestrova_test::TempDir dir;
  std::ofstream(dir / "bad.csv") << "not a trace\n";
  InstantClock clock(0);
  for (const auto& path : {dir / "bad.csv", dir / "missing.csv"}) {
    TraceMotionService service(path, clock);
    // The status depends on a trace having been given, not on its being readable; a bad file shows
    // itself as silence.
    EXPECT_EQ(service.authorization_status(), AuthorizationStatus::authorized);
    std::atomic<int> calls = 0;
    auto manager = service.make_manager();
    manager->start_updates([&](const DeviceMotion*) { ++calls; });
    // Destroys the manager without calling stop_updates first, so the count is read once it is
    // gone.
    manager.reset();
    EXPECT_EQ(calls, 0) << path;
  }
}

TEST(TraceMotionService, TheMonotonicClockWaitIsCutShortByAStop) {
  std::stop_source stop;
  auto& clock = monotonic_clock();
  const double start = clock.now();
  // A deadline in the past counts as reached, so the wait returns true.
  EXPECT_TRUE(clock.wait_until(start - 1, stop.get_token()));
  std::jthread stopper([&] { stop.request_stop(); });
  // The result is false whether the stop comes before or during the wait. If a stop did not wake
  // the clock, this would block for an hour.
  EXPECT_FALSE(clock.wait_until(start + 3600, stop.get_token()));
  EXPECT_GE(clock.now(), start);
}
