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
