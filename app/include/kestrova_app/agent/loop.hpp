// The agent thread: one pass after another, each checking the version when due, waiting at most
// 30 s for a job and, while the device is paired, running the periodic refresh, a postponed
// upload and the job, then publishing the view. Every job runs here, one at a time.
//
//   agent::Loop loop = agent::Loop::starting(now);
//   for (;;) agent::pass(loop, [&](double s) { return jobs.receive_for(seconds(s)); });
#pragma once

#include <functional>
#include <optional>

#include "kestrova_app/agent/agent.hpp"

namespace kestrova_app::agent {

inline constexpr double kJobWaitSeconds = 30;
inline constexpr double kVersionPeriodSeconds = 1800;
inline constexpr double kRefreshPeriodSeconds = 1800;
// Paths whose bodies get the device's identifier and the application version.
inline constexpr std::string_view kDevicePrefix = "/device/";

// The loop's own deadlines, on the uptime clock.
struct Loop {
  double next_version = 0;
  double next_refresh = 0;
  // The deadlines of a loop starting at `now`: the version checked at once, the first
  // periodic refresh one period later.
  static Loop starting(double now) { return {now, now + kRefreshPeriodSeconds}; }
};

// Waits at most the given seconds for one job.
using JobWait = std::function<std::optional<Job>(double seconds)>;

// One pass of the loop.
void pass(Loop& loop, const JobWait& wait);

// The agent thread's body; never returns.
[[noreturn]] void work_loop(kestrova_core::Receiver<Job> jobs);

// Runs one job on the calling thread.
void run_job(Job job);

// The `Sync` job: member detail, consent and outbox owner, device registration and calibration
// hints, then the forced refresh, the pending calibration, the realtime socket and a forced
// upload.
void begin();

}  // namespace kestrova_app::agent
