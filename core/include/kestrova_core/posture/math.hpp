// The geometry of posture: a reference frame from an upright gravity vector, and the pose of
// every later sample relative to it.
//
// `GravityFrame::capture` turns the mean gravity of a calibration into an orthonormal frame
// (`right` × `forward` = `up`). A `PoseEstimator` owns that frame and turns each `HeadSample`
// into a `Pose`: forward tilt (pitch) and sideways tilt (roll) in degrees, each smoothed by an
// `AngleFilter` whose cut-off rises with the angle's speed, the magnitudes of the head's own
// acceleration and rotation, and a quality weight for the stillness gate.
//
//   math::PoseEstimator estimator;
//   estimator.frame = math::GravityFrame::capture(mean_gravity);
//   math::Pose pose = estimator.process(sample);
//
// Everything here is plain arithmetic on doubles: no allocation, no shared state. Frames and
// vectors have JSON forms for the monitor's stored frames.
#pragma once

#include <cmath>
#include <optional>

#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/posture/sample.hpp"

namespace kestrova_core::posture::math {

// Degrees per radian, as the poses and tilt angles are written.
inline constexpr double kDegreesPerRadian = 57.29577951308232;
// A vector at most this long has no direction.
inline constexpr double kTinyLength = 1e-12;

inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Euclidean length.
inline double length(const Vec3& v) { return std::sqrt(dot(v, v)); }

// v / |v| when |v| > 1e-12, else the zero vector.
inline Vec3 normalise(const Vec3& v) {
  const double n = length(v);
  return n > kTinyLength ? v / n : Vec3{};
}

// q / |q| when |q| > 1e-18, else the identity (0, 0, 0, 1).
Quaternion normalise(const Quaternion& q);

// Whether every coordinate is a finite number.
inline bool finite(const Vec3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
inline bool finite(const Quaternion& q) {
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}
// Whether every number of the sample (time included) is finite.
inline bool finite(const HeadSample& s) {
  return std::isfinite(s.time) && finite(s.attitude) && finite(s.gravity) &&
         finite(s.user_acceleration) && finite(s.rotation_rate);
}

// The larger of two numbers, or the one that is a number when the other is NaN (unlike
// std::max, whose answer depends on the order of a NaN argument).
inline double larger(double a, double b) { return std::isnan(a) || a < b ? b : a; }
// The smaller of two numbers, or the one that is a number when the other is NaN.
inline double smaller(double a, double b) { return std::isnan(a) || b < a ? b : a; }

// A reference frame captured from gravity while the user sat upright.
struct GravityFrame {
  Vec3 g0;       // unit gravity at capture; zero when the vector had no usable length
  Vec3 up;       // away from gravity, exactly perpendicular to forward
  Vec3 forward;  // from the sensor's y axis, perpendicular to up
  Vec3 right;    // forward × up

  // The frame of a gravity vector. A vector without length, or with a coordinate that is not
  // finite, gives g0 zero and the sensor's own axes (up z, forward y, right x): a frame from
  // which no sample's tilt can be judged, where a non-finite vector would otherwise fill every
  // axis, and every later angle, with NaN. Never fails.
  static GravityFrame capture(const Vec3& gravity);

  friend bool operator==(const GravityFrame&, const GravityFrame&) = default;
};

// Adaptive low-pass filter of one angle in radians: the cut-off rises with the filtered speed,
// so slow drift is smoothed and quick moves follow with little lag. Differences are taken
// along the shorter arc and the value is never wrapped back into −π…π.
struct AngleFilter {
  static constexpr double kMinCutoff = 0.55;  // Hz
  static constexpr double kBeta = 0.02;
  static constexpr double kDerivativeCutoff = 1.0;  // Hz

  double min_cutoff = kMinCutoff;
  double beta = kBeta;
  double derivative_cutoff = kDerivativeCutoff;
  std::optional<double> value;
  double derivative = 0;  // rad/s
  std::optional<double> last_time;

  // Filters angle x seen at time t (seconds) and returns the new value. The first sample after
  // a reset passes through unchanged.
  double filter(double x, double t);
  // Forgets the value, the speed and the last time; keeps the tuning.
  void reset();

  friend bool operator==(const AngleFilter&, const AngleFilter&) = default;
};

// The pose of one sample relative to the reference frame.
struct Pose {
  double time = 0;
  double pitch = 0;         // degrees, positive when gravity moved toward forward
  double roll = 0;          // degrees, positive when gravity moved toward right
  double acceleration = 0;  // |user_acceleration|, g
  double rotation = 0;      // |rotation_rate|, rad/s
  double quality = 0;       // 0…1
};

struct PoseEstimator {
  static constexpr double kInitialMeanInterval = 0.04;  // s

  std::optional<Quaternion> reference_attitude;
  std::optional<GravityFrame> frame;  // without one every angle is 0
  AngleFilter pitch;
  AngleFilter roll;
  std::optional<double> last_time;
  double mean_interval = kInitialMeanInterval;  // exponential mean time between samples, s
  std::optional<SensorLocation> last_location;

  // The frame's own tilts, from which every sample's angles are measured. They are worked out
  // once per frame (two arc tangents less per sample) and again whenever `frame` changes.
  struct FrameTilts {
    GravityFrame frame;
    double pitch = 0;  // radians
    double roll = 0;   // radians
    friend bool operator==(const FrameTilts&, const FrameTilts&) = default;
  };
  std::optional<FrameTilts> frame_tilts;

  // The pose of a sample; updates the sample rate, the earbud and both filters. Never fails.
  Pose process(const HeadSample& sample);
  // Resets both angle filters; the sample rate and the earbud are kept.
  void reset_filters();

  friend bool operator==(const PoseEstimator&, const PoseEstimator&) = default;
};

// {"x":…,"y":…,"z":…}; a coordinate that is not finite is written as null.
json::Value to_json(const Vec3& v);
// {"g0":…,"up":…,"forward":…,"right":…}, each a Vec3 object.
json::Value to_json(const GravityFrame& frame);
// Reads a Vec3 object (keys in any order, others skipped, each coordinate a number) or the
// positional form [x, y, z].
Result<Vec3> read_vec3(const json::Value& value);
// Reads a GravityFrame object or the positional form [g0, up, forward, right].
Result<GravityFrame> read_frame(const json::Value& value);

}  // namespace kestrova_core::posture::math
