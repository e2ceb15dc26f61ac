// The posture pipeline of one tracking period at a desk.
//
// The monitor feeds every motion sample, with the wall-clock time, to `Desk::process`. A desk
// made to calibrate first lets the head settle, collects three seconds of still samples and
// captures a reference frame from their mean gravity; from then on (and at once for a desk
// made from a stored frame) every sample goes through the pose filters, and at most ten
// samples a second are judged by the stillness gate, graded and run through the alert
// machine. The desk cuts tracking time into scored segments by state (at most 60 s each),
// slowly re-centres its frame toward the posture held while sitting well, and reports when a
// posture reminder is due.
//
//   posture::Desk desk = posture::Desk::to_calibrate();
//   posture::DeskOutput out = desk.process(sample, now_millis);
//   if (out.frame) store(*out.frame);
//   if (out.segment) queue(*out.segment);
//
// What the monitor shows (status, progress, state, band, score) it reads from the fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrova_core/posture/gate.hpp"
#include "kestrova_core/posture/grading.hpp"
#include "kestrova_core/posture/math.hpp"

namespace kestrova_core::posture {

// The state a segment records: the machine's state with slouching counted as ok.
enum class SegmentState : std::uint8_t { ok = 0, slump = 1, tilt = 2, unmeasurable = 3 };

// "ok", "slump", "tilt", "unmeasurable".
std::string_view state_text(SegmentState state);
// The state code a segment records for a machine state.
SegmentState state_code(MachineState state);

// A closed stretch of tracking in one state.
struct Segment {
  std::optional<double> score;  // 0…100; none with half a second or less of graded time
  std::int64_t started = 0;     // wall clock, Unix milliseconds
  double duration = 0;          // s of sample time
  SegmentState state = SegmentState::ok;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// What one sample produced.
struct DeskOutput {
  std::optional<math::GravityFrame> frame;  // a calibration has just completed
  std::optional<Segment> segment;           // a segment has just closed
  bool nudge = false;                       // a posture reminder is due

  friend bool operator==(const DeskOutput&, const DeskOutput&) = default;
};

struct Desk {
  static constexpr double kSettleTime = 2.0;     // s before collecting
  static constexpr double kCollectSpan = 3.0;    // s of collected samples
  static constexpr double kProgressScale = 5.0;  // s, settle plus collection
  static constexpr double kMaxProgress = 0.99;
  static constexpr double kCalibrationMaxRotation = 0.35;  // rad/s, mean
  static constexpr double kCalibrationMaxVariance = 0.05;
  static constexpr double kReferenceMaxRotation = 0.35;  // rad/s
  static constexpr double kPace = 0.1;                   // s between processed samples
  static constexpr double kRecentreMaxPitch = 8;         // degrees
  static constexpr double kRecentreMaxRotation = 0.2;    // rad/s
  static constexpr double kRecentreSteadyTime = 600;     // s before the first step
  static constexpr double kRecentreInterval = 60;        // s between steps
  static constexpr double kRecentreStep = 0.01;
  static constexpr double kLongestSegment = 60;    // s
  static constexpr double kShortestSegment = 0.5;  // s

  // Present exactly while the desk is calibrating.
  struct Calibration {
    bool restless = false;  // an attempt was rejected for movement
    double progress = 0;    // 0…0.99
    friend bool operator==(const Calibration&, const Calibration&) = default;
  };

  math::PoseEstimator estimator;
  Machine machine;
  Gate gate;
  std::optional<double> steady_since;
  double last_recentre = 0;
  Vec3 gravity_sum;
  std::uint32_t gravity_count = 0;
  std::optional<double> calibration_start;
  std::optional<double> segment_start;  // present once tracking has begun
  Score segment_score;                  // without a window
  std::optional<double> last_scored;
  std::vector<HeadSample> buffer;  // the calibration samples
  std::optional<Calibration> calibration;
  double last_processed = 0;
  std::int64_t segment_wall = 0;  // wall clock at which the open segment began, Unix ms
  bool frame_moved = false;       // re-centring has moved the frame
  bool restless = false;          // latched when a calibration attempt is rejected
  SegmentState segment_state = SegmentState::ok;
  std::optional<Grade> band;  // the grade after the last processed sample, when measurable

  // A desk that calibrates first (the user asked for a calibration).
  static Desk to_calibrate();
  // A desk that tracks against a stored frame; without one it does nothing at all.
  static Desk from_frame(std::optional<math::GravityFrame> frame);

  // Feeds one motion sample at wall-clock time `now` (Unix milliseconds). A sample holding a
  // number that is not finite is dropped before it reaches any state. Never fails.
  DeskOutput process(const HeadSample& sample, std::int64_t now);

  friend bool operator==(const Desk&, const Desk&) = default;

 private:
  DeskOutput calibrate(const HeadSample& sample);
  DeskOutput track(const HeadSample& sample, std::int64_t now);
  void recentre(const math::Pose& pose, const Vec3& gravity, bool measurable, double t);
};

}  // namespace kestrova_core::posture
