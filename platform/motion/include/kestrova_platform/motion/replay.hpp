// Headphone motion on Linux: a motion trace replayed in real time.
//
// Linux has no headphone motion service, so the program replays a recorded trace (see
// trace.hpp) named by the environment variable KESTROVA_MOTION_TRACE. Motion counts as
// authorised while a trace is named and as restricted otherwise, when no sample ever comes.
// Each started manager reads the trace and replays it on a thread of its own, again and again,
// paced by a monotonic clock: sample times are moved onto that clock, so they keep increasing
// across loops just as a sensor's own times would.
//
//   static TraceMotionService service(trace_path_from_environment());
//   kestrova_core::posture::motion::install_service(service);
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "kestrova_core/posture/motion.hpp"

namespace kestrova_platform::motion {

// The environment variable that names the trace to replay.
inline constexpr const char* kTraceVariable = "KESTROVA_MOTION_TRACE";

// The time source of a replay.
class ReplayClock {
 public:
  virtual ~ReplayClock() = default;
  // Seconds on the monotonic clock that sample times are given on.
  virtual double now() = 0;
  // Waits until `now()` reaches `time`; false when `stop` was requested first.
  virtual bool wait_until(double time, std::stop_token stop) = 0;
};

// The system's monotonic clock (it stands still while the computer sleeps, like a sensor's).
ReplayClock& monotonic_clock();

// The endless sequence of a trace's samples moved onto a clock: sample i of loop L is due at
// start + L × period + (time_i − time_0) and carries that time as its timestamp. The period is
// the trace's span plus its mean interval between samples (or 0.04 s for a single sample), so
// the loops follow each other at the trace's own pace.
class Replay {
 public:
  // `trace` must hold at least one sample, with increasing times.
  Replay(std::vector<kestrova_core::posture::motion::DeviceMotion> trace, double start);

  // The next sample, its timestamp moved onto the clock.
  kestrova_core::posture::motion::DeviceMotion next();

  double period() const { return period_; }

 private:
  std::vector<kestrova_core::posture::motion::DeviceMotion> trace_;
  double start_;
  double period_;
  std::size_t index_ = 0;
  std::size_t loop_ = 0;
};

// The trace path named by KESTROVA_MOTION_TRACE; none when the variable is unset or empty.
std::optional<std::filesystem::path> trace_path_from_environment();

class TraceMotionService : public kestrova_core::posture::motion::MotionService {
 public:
  // Replays `trace` (none: restricted) paced by `clock`, which must outlive the service.
  explicit TraceMotionService(std::optional<std::filesystem::path> trace,
                              ReplayClock& clock = monotonic_clock());

  // Authorised while a trace is named, restricted otherwise.
  kestrova_core::posture::motion::AuthorizationStatus authorization_status() const override;
  std::unique_ptr<kestrova_core::posture::motion::MotionManager> make_manager() override;

 private:
  std::optional<std::filesystem::path> trace_;
  ReplayClock& clock_;
};

}  // namespace kestrova_platform::motion
