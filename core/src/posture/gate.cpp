#include "kestrova_core/posture/gate.hpp"

#include <cmath>

namespace kestrova_core::posture {
namespace {

// Drops the entries more than the window older than t; an entry exactly a window old stays.
template <class T>
void prune(Ring<T>& window, double t) {
  while (!window.empty() && t - window.front().time > Gate::kWindow) window.pop_front();
}

// Population standard deviation of the accelerations in the window.
double deviation(const Ring<Gate::Acceleration>& window) {
  const std::size_t n = window.size();
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += window[i].acceleration;
  const double mean = sum / double(n);
  double squares = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = window[i].acceleration - mean;
    squares += d * d;
  }
  return std::sqrt(squares / double(n));
}

// Whether the residual swings in the band of a bounce, with the head hardly turning, and its
// size does not follow the rotation (Pearson correlation below the threshold).
bool uncorrelated_bounce(const Ring<Gate::Residual>& window) {
  const std::size_t n = window.size();
  double squares = 0;
  double rotation = 0;
  for (std::size_t i = 0; i < n; ++i) {
    squares += window[i].residual * window[i].residual;
    rotation += window[i].rotation;
  }
  const double rms = std::sqrt(squares / double(n));
  const double mean_rotation = rotation / double(n);
  if (rms <= Gate::kBounceMinResidual || rms >= Gate::kBounceMaxResidual ||
      mean_rotation >= Gate::kBounceMaxRotation) {
    return false;
  }
  double sum_x = 0;
  for (std::size_t i = 0; i < n; ++i) sum_x += std::fabs(window[i].residual);
  const double mean_x = sum_x / double(n);
  double c = 0;
  double vx = 0;
  double vy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = std::fabs(window[i].residual) - mean_x;
    const double dy = window[i].rotation - mean_rotation;
    c += dx * dy;
    vx += dx * dx;
    vy += dy * dy;
  }
  if (vx <= Gate::kZeroVariance || vy <= Gate::kZeroVariance) return true;
  return c / std::sqrt(vx * vy) < Gate::kMinCorrelation;
}

}  // namespace

bool Gate::measurable(const math::Pose& pose, double angle) {
  const double t = pose.time;

  accel_window.push_back({t, pose.acceleration});
  prune(accel_window, t);
  const bool calm =
      accel_window.size() < kCalmMinEntries || deviation(accel_window) <= kCalmMaxDeviation;

  const bool forward_lean = pose.pitch > 0 && std::fabs(pose.roll) <= kForwardMaxRoll &&
                            pose.pitch >= angle - kForwardMargin;
  const double limit = forward_lean ? kForwardTiltLimit : kTiltLimit;

  smoothed =
      smoothed ? *smoothed + kSmoothing * (pose.acceleration - *smoothed) : pose.acceleration;
  residual_window.push_back({t, pose.acceleration - *smoothed, pose.rotation});
  prune(residual_window, t);

  bool steady = true;
  if (residual_window.size() < kBounceMinEntries || !uncorrelated_bounce(residual_window)) {
    hold_since.reset();
  } else {
    if (!hold_since) hold_since = t;
    steady = t - *hold_since < kLongestBounce;
  }

  return angle <= limit && pose.quality >= kMinQuality && steady && calm;
}

}  // namespace kestrova_core::posture
