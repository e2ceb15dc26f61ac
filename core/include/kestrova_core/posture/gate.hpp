// The stillness gate: whether a sample's angles mean something.
//
// Posture is graded only while the head is nearly still and the tilt is within reach of a
// seated posture. For each processed sample the desk pipeline asks `Gate::measurable` with the
// sample's pose and its total tilt from the reference gravity; the gate keeps the last two
// seconds of acceleration and of its residual around a smoothed mean, and refuses a sample
// when the tilt is too large, the pose is not trusted, the acceleration is restless, or the
// head has bounced for a second without matching rotation (walking, a bus ride).
#pragma once

#include <optional>

#include "kestrova_core/posture/math.hpp"
#include "kestrova_core/posture/ring.hpp"

namespace kestrova_core::posture {

struct Gate {
  static constexpr double kWindow = 2.0;           // s, both windows
  static constexpr double kForwardTiltLimit = 75;  // degrees
  static constexpr double kTiltLimit = 60;         // degrees
  static constexpr double kForwardMaxRoll = 45;    // degrees
  static constexpr double kForwardMargin = 10;     // degrees between tilt and pitch
  static constexpr double kSmoothing = 0.2;
  static constexpr double kMinQuality = 0.5;
  static constexpr std::size_t kCalmMinEntries = 6;
  static constexpr double kCalmMaxDeviation = 0.15;  // g
  static constexpr std::size_t kBounceMinEntries = 8;
  static constexpr double kBounceMinResidual = 0.04;  // g, root mean square
  static constexpr double kBounceMaxResidual = 0.15;  // g, root mean square
  static constexpr double kBounceMaxRotation = 0.5;   // rad/s, mean
  static constexpr double kMinCorrelation = 0.3;
  static constexpr double kZeroVariance = 1e-12;
  static constexpr double kLongestBounce = 1.0;  // s

  struct Residual {
    double time = 0;
    double residual = 0;  // g
    double rotation = 0;  // rad/s
    friend bool operator==(const Residual&, const Residual&) = default;
  };
  struct Acceleration {
    double time = 0;
    double acceleration = 0;  // g
    friend bool operator==(const Acceleration&, const Acceleration&) = default;
  };

  std::optional<double> smoothed;    // exponential mean of the acceleration, g
  std::optional<double> hold_since;  // start of the current uncorrelated bounce
  Ring<Residual> residual_window;
  Ring<Acceleration> accel_window;

  // Whether the sample of this pose can be graded; `angle` is the total tilt from the
  // reference gravity in degrees (0…180). Updates the windows and the bounce episode on every
  // call, whatever the answer. Never fails.
  bool measurable(const math::Pose& pose, double angle);

  friend bool operator==(const Gate&, const Gate&) = default;
};

}  // namespace kestrova_core::posture
