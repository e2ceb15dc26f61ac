#include "kestrova_core/posture/desk.hpp"

#include <algorithm>
#include <cmath>

namespace kestrova_core::posture {
namespace {

double quaternion_dot(const Quaternion& a, const Quaternion& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

// The mean attitude of the buffer. q and −q are the same attitude, so each one is first turned
// to the side of the first sample; otherwise a sign flip would cancel the sum.
Quaternion mean_attitude(const std::vector<HeadSample>& buffer) {
  const Quaternion q0 = buffer.front().attitude;
  Quaternion sum{0, 0, 0, 0};
  for (const HeadSample& s : buffer) {
    const double sign = quaternion_dot(s.attitude, q0) < 0 ? -1.0 : 1.0;
    sum.x += sign * s.attitude.x;
    sum.y += sign * s.attitude.y;
    sum.z += sign * s.attitude.z;
    sum.w += sign * s.attitude.w;
  }
  return math::normalise(sum);
}

Vec3 mean_gravity(const std::vector<HeadSample>& buffer) {
  Vec3 sum;
  for (const HeadSample& s : buffer) sum += s.gravity;
  return math::normalise(sum);
}

// Whether the rotation speeds of the buffer are low and even enough for a calibration.
bool still(const std::vector<HeadSample>& buffer) {
  const double n = double(buffer.size());
  double sum = 0;
  for (const HeadSample& s : buffer) sum += math::length(s.rotation_rate);
  const double mean = sum / n;
  double squares = 0;
  for (const HeadSample& s : buffer) {
    const double d = math::length(s.rotation_rate) - mean;
    squares += d * d;
  }
  return !(mean > Desk::kCalibrationMaxRotation || squares / n > Desk::kCalibrationMaxVariance);
}

}  // namespace

std::string_view state_text(SegmentState state) {
  switch (state) {
    case SegmentState::ok: return "ok";
    case SegmentState::slump: return "slump";
    case SegmentState::tilt: return "tilt";
    case SegmentState::unmeasurable: return "unmeasurable";
  }
  return "ok";
}

SegmentState state_code(MachineState state) {
  switch (state) {
    case MachineState::ok:
    case MachineState::slouching: return SegmentState::ok;
    case MachineState::slump: return SegmentState::slump;
    case MachineState::tilt: return SegmentState::tilt;
    case MachineState::unmeasurable: return SegmentState::unmeasurable;
  }
  return SegmentState::ok;
}

Desk Desk::to_calibrate() {
  Desk desk;
  desk.calibration = Calibration{};
  return desk;
}

Desk Desk::from_frame(std::optional<math::GravityFrame> frame) {
  Desk desk;
  desk.estimator.frame = frame;
  return desk;
}

DeskOutput Desk::process(const HeadSample& sample, std::int64_t now) {
  // One NaN in the filters, the gate or the scores would stay there until the desk is
  // replaced, so such a sample never gets that far.
  if (!math::finite(sample)) return {};
  if (calibration) return calibrate(sample);
  return track(sample, now);
}

DeskOutput Desk::calibrate(const HeadSample& s) {
  const double t = s.time;
  if (!calibration_start) calibration_start = t;
  double e = t - *calibration_start;
  if (e >= kSettleTime) {
    buffer.push_back(s);
    if (t - buffer.front().time >= kCollectSpan) {
      if (!still(buffer)) {
        buffer.clear();
        calibration_start = t;
        restless = true;
        e = 0;
      } else if (const Vec3 gravity = mean_gravity(buffer); gravity == Vec3{}) {
        // Gravity that averages to nothing gives a frame that could never measure a tilt:
        // start the attempt over instead of keeping it. The head was still, so this is not
        // reported as restless.
        buffer.clear();
        calibration_start = t;
        e = 0;
      } else {
        estimator.reference_attitude = mean_attitude(buffer);
        estimator.frame = math::GravityFrame::capture(gravity);
        estimator.reset_filters();
        calibration.reset();
        DeskOutput out;
        out.frame = estimator.frame;
        return out;
      }
    }
  }
  calibration =
      Calibration{restless, math::smaller(math::larger(e, 0.0) / kProgressScale, kMaxProgress)};
  return {};
}

DeskOutput Desk::track(const HeadSample& s, std::int64_t now) {
  if (!estimator.frame) return {};
  if (!estimator.reference_attitude) {
    if (math::length(s.rotation_rate) >= kReferenceMaxRotation) return {};
    estimator.reference_attitude = math::normalise(s.attitude);
  }
  const math::Pose pose = estimator.process(s);
  const double t = s.time;
  if (!segment_start) {
    segment_start = t;
    segment_wall = now;
    segment_state = SegmentState::ok;
  }

  if (t - last_processed < kPace) return {};
  last_processed = t;

  DeskOutput out;
  const Vec3 n = math::normalise(s.gravity);
  const Vec3 reference = math::normalise(estimator.frame->g0);
  const double angle =
      std::acos(std::clamp(math::dot(n, reference), -1.0, 1.0)) * math::kDegreesPerRadian;
  const bool measurable = gate.measurable(pose, angle);
  out.nudge = machine.update(measurable, pose.pitch, pose.roll, t);

  // The open segment is scored before it may be cut below, so its last step counts.
  if (last_scored) segment_score.add(machine.grade, t - *last_scored, t);
  last_scored = t;

  recentre(pose, n, measurable, t);

  const SegmentState current = state_code(machine.state);
  const double d = t - *segment_start;
  if (current != segment_state || d >= kLongestSegment) {
    if (d >= kShortestSegment)
      out.segment = Segment{segment_score.value(), segment_wall, d, segment_state};
    segment_start = t;
    segment_wall = now;
    segment_state = current;
    segment_score.clear();
  }

  band = measurable ? std::optional(machine.grade) : std::nullopt;
  return out;
}

void Desk::recentre(const math::Pose& pose, const Vec3& n, bool measurable, double t) {
  const bool steady =
      std::fabs(pose.pitch) < kRecentreMaxPitch && measurable &&
      (machine.state == MachineState::ok || machine.state == MachineState::slouching) &&
      pose.rotation < kRecentreMaxRotation;
  if (!steady) {
    steady_since.reset();
    last_recentre = 0;
    gravity_sum = {};
    gravity_count = 0;
    return;
  }
  if (!steady_since) {
    steady_since = t;
    last_recentre = t;
  }
  gravity_sum += n;
  gravity_count += 1;
  if (t - *steady_since >= kRecentreSteadyTime && t - last_recentre >= kRecentreInterval) {
    const Vec3 mean = math::normalise(gravity_sum / double(gravity_count));
    last_recentre = t;
    gravity_sum = {};
    gravity_count = 0;
    const Vec3 g = estimator.frame->g0;
    estimator.frame = math::GravityFrame::capture(math::normalise(g + kRecentreStep * (mean - g)));
    frame_moved = true;
  }
}

}  // namespace kestrova_core::posture
