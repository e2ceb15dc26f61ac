// The records that carry headphone motion through the posture pipeline.
//
// A `HeadSample` is what the motion source delivers for every sensor reading: the sensor's own
// time, the head attitude, gravity, the user's own acceleration, the rotation rate and which
// earbud measured it.
#pragma once

#include <cstdint>

namespace kestrova_core::posture {

struct Vec3 {
  double x = 0;
  double y = 0;
  double z = 0;

  friend bool operator==(const Vec3&, const Vec3&) = default;

  // Component-wise arithmetic; each coordinate is computed on its own, left to right.
  friend constexpr Vec3 operator+(const Vec3& a, const Vec3& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
  }
  friend constexpr Vec3 operator-(const Vec3& a, const Vec3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
  }
  friend constexpr Vec3 operator-(const Vec3& a) { return {-a.x, -a.y, -a.z}; }
  friend constexpr Vec3 operator*(double k, const Vec3& a) { return {k * a.x, k * a.y, k * a.z}; }
  friend constexpr Vec3 operator/(const Vec3& a, double k) { return {a.x / k, a.y / k, a.z / k}; }
  constexpr Vec3& operator+=(const Vec3& b) { return *this = *this + b; }
};

// A unit quaternion.
struct Quaternion {
  double x = 0;
  double y = 0;
  double z = 0;
  double w = 1;

  friend bool operator==(const Quaternion&, const Quaternion&) = default;
};

// Which earbud measured a sample.
enum class SensorLocation : std::uint8_t { unspecified = 0, left = 1, right = 2 };

struct HeadSample {
  double time = 0;  // the sensor's timestamp: seconds since the system started
  Quaternion attitude;
  Vec3 gravity;            // g
  Vec3 user_acceleration;  // g
  Vec3 rotation_rate;      // rad/s
  SensorLocation location = SensorLocation::unspecified;

  friend bool operator==(const HeadSample&, const HeadSample&) = default;
};

}  // namespace kestrova_core::posture
