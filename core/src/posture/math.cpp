#include "kestrova_core/posture/math.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

namespace kestrova_core::posture::math {
namespace {

constexpr double kTinyQuaternion = 1e-18;
constexpr double kTwoPi = 2 * std::numbers::pi;

// Capture: the up vector must be at least this long to be trusted, a projected reference axis
// at least kMinProjection long to be used at all, and kMinForward long to be kept.
constexpr double kMinUp = 0.5;
constexpr double kMinProjection = 0.15;
constexpr double kMinForward = 0.5;
constexpr double kMaxUpZForZAxis = 0.85;
constexpr double kMinRight = 1e-6;

// Filter: shortest time step and smallest cut-off the formulas accept.
constexpr double kMinStep = 0.001;      // s
constexpr double kMinFrequency = 1e-6;  // Hz

// Sample rate: exponential mean of the interval, and the first sample's contribution.
constexpr double kIntervalKeep = 0.9;
constexpr double kIntervalTake = 0.1;
constexpr double kFirstContribution = 0.004;  // s

// Quality weights.
constexpr double kSlowRate = 8;  // samples per second
constexpr double kSlowQuality = 0.4;
constexpr double kFastRotation = 6;  // rad/s
constexpr double kFastRotationFactor = 0.3;
constexpr double kStrongAcceleration = 0.45;  // g
constexpr double kStrongAccelerationFactor = 0.4;
constexpr double kNoFrameFactor = 0.7;

// 1 / (2π f), the time constant of a cut-off frequency. The speed's cut-off is nearly always
// the default one, whose constant is worked out once here: the same correctly rounded division,
// one division less on every sample.
double time_constant(double frequency) {
  static constexpr double kDefaultDerivative = 1.0 / (kTwoPi * AngleFilter::kDerivativeCutoff);
  return frequency == AngleFilter::kDerivativeCutoff ? kDefaultDerivative : 1.0 / (kTwoPi * frequency);
}

// Tilt of gravity n in the plane of axis a and up u, in radians.
double tilt(const Vec3& a, const Vec3& u, const Vec3& n) {
  return std::atan2(dot(a, n), -dot(u, n));
}

// Bit for bit, so that a frame differing only in the sign of a zero still counts as new.
bool same_bits(const Vec3& a, const Vec3& b) {
  using Bits = std::uint64_t;
  return std::bit_cast<Bits>(a.x) == std::bit_cast<Bits>(b.x) &&
         std::bit_cast<Bits>(a.y) == std::bit_cast<Bits>(b.y) &&
         std::bit_cast<Bits>(a.z) == std::bit_cast<Bits>(b.z);
}
bool same_bits(const GravityFrame& a, const GravityFrame& b) {
  return same_bits(a.g0, b.g0) && same_bits(a.up, b.up) && same_bits(a.forward, b.forward) &&
         same_bits(a.right, b.right);
}

Result<double> coordinate(const json::Value& value) {
  if (!value.is_number()) return fail("a coordinate must be a number");
  return value.get<double>();
}

}  // namespace

Quaternion normalise(const Quaternion& q) {
  const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (!(n > kTinyQuaternion)) return Quaternion{};
  return {q.x / n, q.y / n, q.z / n, q.w / n};
}

GravityFrame GravityFrame::capture(const Vec3& gravity) {
  // A non-finite vector would spread NaN into every axis and every later angle.
  const Vec3 g0 = normalise(finite(gravity) ? gravity : Vec3{});
  const double g0_length = length(g0);
  Vec3 u = g0_length > kTinyLength ? -g0 / g0_length : Vec3{};
  if (length(u) < kMinUp) u = {0, 0, 1};

  const auto project = [&u](const Vec3& axis) {
    const Vec3 p = axis - dot(u, axis) * u;
    const double n = length(p);
    return n >= kMinProjection && n > kTinyLength ? p / n : Vec3{};
  };
  Vec3 f = project({0, 1, 0});
  if (length(f) < kMinForward) {
    f = std::fabs(u.z) < kMaxUpZForZAxis ? project({0, 0, 1}) : project({1, 0, 0});
    if (length(f) < kMinForward) f = {0, 1, 0};
  }
  Vec3 r = cross(f, u);
  if (length(r) < kMinRight) r = {1, 0, 0};

  GravityFrame frame;
  frame.g0 = g0;
  frame.right = normalise(r);
  // Rebuilt from right × forward so that the three axes are exactly a right-handed set.
  frame.up = normalise(cross(frame.right, f));
  frame.forward = f;
  return frame;
}

double AngleFilter::filter(double x, double t) {
  const std::optional<double> previous = last_time;
  last_time = t;
  double result = x;
  if (previous && value) {
    double d = std::fmod(x - *value, kTwoPi);
    if (d > std::numbers::pi) d -= kTwoPi;
    if (d < -std::numbers::pi) d += kTwoPi;
    const double dt = larger(t - *previous, kMinStep);
    // The speed is updated first: the cut-off of this very step already follows it.
    const double fd = larger(derivative_cutoff, kMinFrequency);
    const double a_d = 1.0 / (1.0 + time_constant(fd) / dt);
    derivative = derivative + a_d * (d / dt - derivative);
    const double fc = larger(min_cutoff + beta * std::fabs(derivative), kMinFrequency);
    const double a = 1.0 / (1.0 + time_constant(fc) / dt);
    result = *value + a * d;
  }
  value = result;
  return result;
}

void AngleFilter::reset() {
  value.reset();
  last_time.reset();
  derivative = 0;
}

Pose PoseEstimator::process(const HeadSample& s) {
  const double contribution =
      last_time ? kIntervalTake * larger(s.time - *last_time, kMinStep) : kFirstContribution;
  mean_interval = kIntervalKeep * mean_interval + contribution;
  last_time = s.time;

  if (s.location != SensorLocation::unspecified && last_location &&
      *last_location != SensorLocation::unspecified && *last_location != s.location) {
    reference_attitude = normalise(s.attitude);
  }
  last_location = s.location;

  double raw_pitch = 0;
  double raw_roll = 0;
  if (frame) {
    if (!frame_tilts || !same_bits(frame_tilts->frame, *frame)) {
      frame_tilts = FrameTilts{*frame, tilt(frame->forward, frame->up, frame->g0),
                               tilt(frame->right, frame->up, frame->g0)};
    }
    const Vec3 n = normalise(s.gravity);
    raw_pitch = tilt(frame->forward, frame->up, n) - frame_tilts->pitch;
    raw_roll = tilt(frame->right, frame->up, n) - frame_tilts->roll;
  }

  Pose pose;
  pose.time = s.time;
  pose.pitch = pitch.filter(raw_pitch, s.time) * kDegreesPerRadian;
  pose.roll = roll.filter(raw_roll, s.time) * kDegreesPerRadian;
  pose.acceleration = length(s.user_acceleration);
  pose.rotation = length(s.rotation_rate);

  double q = 1 / mean_interval < kSlowRate ? kSlowQuality : 1.0;
  if (pose.rotation > kFastRotation) q *= kFastRotationFactor;
  if (pose.acceleration > kStrongAcceleration) q *= kStrongAccelerationFactor;
  if (!frame) q *= kNoFrameFactor;
  pose.quality = smaller(q, 1.0);
  return pose;
}

void PoseEstimator::reset_filters() {
  pitch.reset();
  roll.reset();
}

json::Value to_json(const Vec3& v) {
  json::Value out = json::Value::object();
  out["x"] = v.x;
  out["y"] = v.y;
  out["z"] = v.z;
  return out;
}

json::Value to_json(const GravityFrame& frame) {
  json::Value out = json::Value::object();
  out["g0"] = to_json(frame.g0);
  out["up"] = to_json(frame.up);
  out["forward"] = to_json(frame.forward);
  out["right"] = to_json(frame.right);
  return out;
}

Result<Vec3> read_vec3(const json::Value& value) {
  std::array<double, 3> xyz{};
  if (value.is_array()) {
    if (value.size() != 3) return fail("a vector array needs exactly 3 numbers");
    for (std::size_t i = 0; i < 3; ++i) {
      auto c = coordinate(value[i]);
      if (!c) return std::unexpected(std::move(c).error());
      xyz[i] = *c;
    }
  } else if (value.is_object()) {
    static constexpr const char* kKeys[] = {"x", "y", "z"};
    for (std::size_t i = 0; i < 3; ++i) {
      auto it = value.find(kKeys[i]);
      if (it == value.end()) return fail(std::string("member \"") + kKeys[i] + "\" is missing");
      auto c = coordinate(*it);
      if (!c) return fail(std::move(c).error(), std::string("member \"") + kKeys[i] + "\"");
      xyz[i] = *c;
    }
  } else {
    return fail("a vector must be an object or an array");
  }
  return Vec3{xyz[0], xyz[1], xyz[2]};
}

Result<GravityFrame> read_frame(const json::Value& value) {
  static constexpr const char* kKeys[] = {"g0", "up", "forward", "right"};
  std::array<Vec3, 4> axes{};
  if (value.is_array()) {
    if (value.size() != 4) return fail("a frame array needs exactly 4 vectors");
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = read_vec3(value[i]);
      if (!v) return fail(std::move(v).error(), std::string("reading ") + kKeys[i]);
      axes[i] = *v;
    }
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = value.find(kKeys[i]);
      if (it == value.end()) return fail(std::string("member \"") + kKeys[i] + "\" is missing");
      auto v = read_vec3(*it);
      if (!v) return fail(std::move(v).error(), std::string("reading ") + kKeys[i]);
      axes[i] = *v;
    }
  } else {
    return fail("a frame must be an object or an array");
  }
  return GravityFrame{axes[0], axes[1], axes[2], axes[3]};
}

}  // namespace kestrova_core::posture::math
