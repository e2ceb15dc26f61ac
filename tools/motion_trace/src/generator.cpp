/*
 * Turns a scenario into noisy head samples. generate steps through path time at jittered
 * intervals, Path gives the exact pose at an instant, and sample_at derives the fields from poses
 * just before, at and after it, then adds noise. One Random serves the whole run, so the number
 * and order of draws shape the output: one extra draw shifts the noise and timing of what follows.
 */
#include "kestrova_motion_trace/generator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestrova_motion_trace {
namespace {

using kestrova_core::posture::Quaternion;
using kestrova_core::posture::Vec3;

constexpr double kPi = std::numbers::pi;
constexpr double kRadiansPerDegree = kPi / 180;
constexpr double kStandardGravity = 9.80665;  // m/s² per g
constexpr double kStepFrequency = 1.8;        // Hz, walking steps
constexpr double kEarbudSide = 0.075;         // m from the neck's pivot toward the ear
constexpr double kEarbudHeight = 0.09;        // m above the pivot
// The acceleration divides by the square of this, so a much smaller step would magnify rounding
// errors, while a larger one would blur short ramps.
constexpr double kDerivativeStep = 1e-3;      // s, for rates and accelerations
constexpr double kSwitchedReferenceYaw = 35;  // degrees between the two earbuds' references
// At 25 Hz these bounds keep an interval between 20 and 60 ms, so time moves forward whatever the
// jitter.
constexpr double kShortestInterval = 0.5;     // of the nominal interval
constexpr double kLongestInterval = 1.5;

// xoshiro256** seeded through splitmix64: the same stream on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) {
    // splitmix64 spreads even seed 0 over the four words; from an all-zero state xoshiro would
    // yield nothing but zeros.
    for (auto& word : state_) {
      seed += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }

  // Uniform in [0, 1).
  double uniform() { return double(next() >> 11) * 0x1.0p-53; }

  // Standard normal noise from the sum of twelve uniforms: exact arithmetic only, mean 0,
  // variance 1, bounded at ±6, which is all a sensor-noise fixture needs.
  double normal() {
    double sum = 0;
    for (int i = 0; i < 12; ++i) sum += uniform();
    return sum - 6;
  }

 private:
  // k must lie within 1 to 63, as 0 would shift by the full 64 bits, which is undefined.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    // The order of these steps matters: later ones read words that earlier ones have changed.
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  std::uint64_t state_[4];
};

struct SinCos {
  double sin;
  double cos;
};

// Sine and cosine by quadrant reduction and Taylor polynomials (|r| ≤ π/4, error far below the
// sensor noise): plain arithmetic, so the same bits everywhere, unlike a system library.
SinCos sin_cos(double x) {
  // k counts quarter turns to the nearest whole: x = 2 gives k = 1 and r ≈ 0.429, and sin 2 is
  // then cos r ≈ 0.909.
  const double k = std::round(x * (2 / kPi));
  // π/2 is subtracted in two parts, its double and the remainder that double leaves out, so r
  // keeps its low digits.
  const double r = (x - k * 1.5707963267948966) - k * 6.123233995736766e-17;
  const double r2 = r * r;
  // Horner's scheme from the highest term, r^17/17!, down to r³/3!. Regrouping the terms would
  // change the rounding and so the output bits.
  double s = 1.0 / 355687428096000;
  s = -1.0 / 1307674368000 + r2 * s;
  s = 1.0 / 6227020800 + r2 * s;
  s = -1.0 / 39916800 + r2 * s;
  s = 1.0 / 362880 + r2 * s;
  s = -1.0 / 5040 + r2 * s;
  s = 1.0 / 120 + r2 * s;
  s = -1.0 / 6 + r2 * s;
  s = r + r * r2 * s;
  double c = 1.0 / 20922789888000;
  c = -1.0 / 87178291200 + r2 * c;
  c = 1.0 / 479001600 + r2 * c;
  c = -1.0 / 3628800 + r2 * c;
  c = 1.0 / 40320 + r2 * c;
  c = -1.0 / 720 + r2 * c;
  c = 1.0 / 24 + r2 * c;
  c = -1.0 / 2 + r2 * c;
  c = 1 + r2 * c;
  // The mask also places negative quadrants: k = -1 becomes 3, where the sine is -cos r.
  switch (static_cast<long long>(k) & 3) {
    case 0: return {s, c};
    case 1: return {c, -s};
    case 2: return {-s, -c};
    default: return {-c, s};
  }
}

// Sine of a whole number of cycles plus a fraction: the phase stays small for hours.
double cycle_sin(double cycles) { return sin_cos(2 * kPi * (cycles - std::floor(cycles))).sin; }

// Hamilton product; as rotations, b applies first and then a, so the operands cannot be swapped.
Quaternion multiply(const Quaternion& a, const Quaternion& b) {
  const double x = a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y;
  const double y = a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x;
  const double z = a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w;
  const double w = a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z;
  return {x, y, z, w};
}

// This is the inverse only for a unit quaternion.
Quaternion conjugate(const Quaternion& q) { return {-q.x, -q.y, -q.z, q.w}; }

// A turn by `angle` radians about a unit axis.
Quaternion about(const Vec3& axis, double angle) {
  const SinCos half = sin_cos(angle / 2);
  return {axis.x * half.sin, axis.y * half.sin, axis.z * half.sin, half.cos};
}

Vec3 rotate(const Quaternion& q, const Vec3& v) {
  const Quaternion r = multiply(multiply(q, {v.x, v.y, v.z, 0}), conjugate(q));
  return {r.x, r.y, r.z};
}

// 0 → 0 and 1 → 1 with zero speed and zero acceleration at both ends.
double smoother(double u) {
  // The clamp keeps the old pose before the ramp and the new one after it.
  u = std::clamp(u, 0.0, 1.0);
  return u * u * u * (u * (u * 6 - 15) + 10);
}

// Where the head is at one instant.
struct Head {
  Quaternion orientation;  // head axes (x right, y forward, z up) into the world's
  double lift = 0;         // m, vertical offset of the neck's pivot
};

// Keeps no state between calls, so at can be asked for instants either side of a sample and in
// whatever order.
class Path {
 public:
  explicit Path(const Scenario& scenario) : phases_(scenario.phases) {
    double start = 0;
    for (const Phase& phase : phases_) {
      // Running sums of the durations; they must not decrease, since at searches them by
      // bisection.
      starts_.push_back(start);
      start += phase.duration;
    }
  }

  Head at(double tau) const {
    if (phases_.empty()) return {};
    // Picks the last phase that has begun: with starts 0, 20 and 190, tau = 20 gives index 1. The
    // max covers the slightly negative time sample_at asks for at tau = 0; times past the end stay
    // in the last phase.
    const std::size_t i = std::size_t(std::max<std::ptrdiff_t>(
        std::upper_bound(starts_.begin(), starts_.end(), tau) - starts_.begin() - 1, 0));
    const Phase& to = phases_[i];
    // The first phase blends from itself, so its pose holds from the start whatever its ramp.
    // Later ones start from the previous target, so a ramp longer than its phase would make the
    // pose jump at the boundary.
    const Phase& from = i == 0 ? to : phases_[i - 1];
    const double u = to.ramp > 0 ? smoother((tau - starts_[i]) / to.ramp) : 1.0;
    const auto blend = [u](double a, double b) { return a + (b - a) * u; };

    // Runs on path time, not phase time, so the step rhythm stays continuous while bounce and nod
    // fade with the ramp.
    const double step = cycle_sin(kStepFrequency * tau);
    const double pitch = blend(from.pitch, to.pitch) + blend(from.nod, to.nod) * step;
    const double roll = blend(from.roll, to.roll);
    const double yaw = blend(from.yaw, to.yaw);
    // The roll applies first, then the lean, then the turn. The lean is negated because a positive
    // turn about x lifts the forward axis, tipping the head back.
    const Quaternion orientation = multiply(multiply(about({0, 0, 1}, yaw * kRadiansPerDegree),
                                                     about({1, 0, 0}, -pitch * kRadiansPerDegree)),
                                            about({0, 1, 0}, roll * kRadiansPerDegree));
    return {orientation, blend(from.bounce, to.bounce) * step};
  }

 private:
  std::vector<Phase> phases_;
  std::vector<double> starts_;
};

// The offset to the ear turns with the head, whereas lift acts along the world's vertical. side is
// 1 for right and -1 otherwise.
Vec3 earbud_position(const Head& head, double side) {
  const Vec3 offset = rotate(head.orientation, {side * kEarbudSide, 0, kEarbudHeight});
  return {offset.x, offset.y, offset.z + head.lift};
}

SensorLocation other(SensorLocation location) {
  switch (location) {
    case SensorLocation::left: return SensorLocation::right;
    case SensorLocation::right: return SensorLocation::left;
    case SensorLocation::unspecified: break;
  }
  // An unspecified location has no opposite, so a switch then changes only the attitude's
  // reference.
  return location;
}

Vec3 noise(Random& random, double sd) {
  // Braces evaluate left to right, which fixes the draws as x, y, z; plain function arguments
  // would leave the order open.
  return {sd * random.normal(), sd * random.normal(), sd * random.normal()};
}

HeadSample sample_at(const Scenario& scenario, const Path& path, double tau, Random& random) {
  const double h = kDerivativeStep;
  const Head before = path.at(tau - h);
  const Head now = path.at(tau);
  const Head after = path.at(tau + h);
  const bool switched = scenario.switch_at && tau >= *scenario.switch_at;
  const SensorLocation location = switched ? other(scenario.location) : scenario.location;
  const double side = location == SensorLocation::right ? 1.0 : -1.0;
  const Quaternion to_head = conjugate(now.orientation);

  // Body rates: twice the vector part of q* dq/dt.
  const Quaternion& a = after.orientation;
  const Quaternion& b = before.orientation;
  // Subtracting components works because Path builds the quaternion from half angles without
  // normalising its sign; a flip between the two poses would appear as a huge rate.
  const Quaternion rate{(a.x - b.x) / (2 * h), (a.y - b.y) / (2 * h), (a.z - b.z) / (2 * h),
                        (a.w - b.w) / (2 * h)};
  // With the conjugate on the left the rate comes out about the head's own axes; on the right it
  // would be about the world's.
  const Quaternion spin = multiply(to_head, rate);
  const Vec3 rotation{2 * spin.x, 2 * spin.y, 2 * spin.z};

  const Vec3 p0 = earbud_position(before, side);
  const Vec3 p1 = earbud_position(now, side);
  const Vec3 p2 = earbud_position(after, side);
  // Second difference, in g: a 0.06 m bounce at 1.8 Hz alone peaks near 0.06 × (2π × 1.8)² /
  // 9.80665 ≈ 0.78.
  const Vec3 acceleration = (p2 - 2 * p1 + p0) / (h * h * kStandardGravity);

  HeadSample s;
  s.time = scenario.start + tau;
  // Each earbud reports attitude against a reference of its own.
  s.attitude = switched ? multiply(about({0, 0, 1}, kSwitchedReferenceYaw * kRadiansPerDegree),
                                   now.orientation)
                        : now.orientation;
  // Upright gives (0, 0, -1) before noise, and turning alone leaves that unchanged, so yaw shows
  // only in the attitude and the rates.
  s.gravity = rotate(to_head, {0, 0, -1}) + noise(random, scenario.gravity_noise);
  s.user_acceleration = rotate(to_head, acceleration) + noise(random, scenario.acceleration_noise);
  s.rotation_rate = rotation + noise(random, scenario.rotation_noise);
  s.location = location;
  return s;
}

// Keeps the default ramp, so after another pose the head takes one second to settle.
Phase still(double duration, double pitch = 0) { return {.duration = duration, .pitch = pitch}; }

// Each turn fills 10 s: 0.6 s to swing out and pause briefly, then 9.4 s to swing back and rest.
void add_turns(std::vector<Phase>& phases, int count) {
  for (int i = 0; i < count; ++i) {
    phases.push_back({.duration = 0.6, .yaw = 80, .ramp = 0.35});
    phases.push_back({.duration = 9.4, .yaw = 0, .ramp = 0.35});
  }
}

Phase walking(double duration) { return {.duration = duration, .bounce = 0.06, .nod = 2}; }

}  // namespace

double Scenario::duration() const {
  double total = 0;
  for (const Phase& phase : phases) total += phase.duration;
  return total;
}

std::vector<HeadSample> generate(const Scenario& scenario) {
  Random random(scenario.seed);
  const Path path(scenario);
  const double interval = 1 / scenario.rate;
  const double end = scenario.duration();
  std::vector<HeadSample> samples;
  // A size hint only: jitter can produce more samples than the nominal count.
  samples.reserve(std::size_t(end * scenario.rate) + 1);
  for (double tau = 0; tau <= end;) {
    const bool in_gap = std::any_of(
        scenario.gaps.begin(), scenario.gaps.end(),
        [tau](const Gap& gap) { return tau >= gap.start && tau < gap.start + gap.duration; });
    // Drawn even inside a gap. A kept sample then takes 108 more draws for noise, and the jitter
    // takes 12 on each pass.
    const bool dropped = random.uniform() < scenario.dropout;
    if (!in_gap && !dropped) samples.push_back(sample_at(scenario, path, tau, random));
    // Time advances for lost samples too, so gaps and dropouts leave holes in the timestamps.
    tau += interval *
           std::clamp(1 + scenario.jitter * random.normal(), kShortestInterval, kLongestInterval);
  }
  return samples;
}

std::vector<std::string_view> scenario_names() {
  // Written out by hand, so it must be kept in step with the names scenario accepts.
  return {"upright", "slump", "tilt", "turn", "walk", "gap", "switch", "desk", "hour"};
}

std::optional<Scenario> scenario(std::string_view name, std::uint64_t seed) {
  Scenario s;
  s.name = std::string(name);
  s.seed = seed;
  if (name == "upright") {
    s.phases = {still(300)};
  } else if (name == "slump") {
    // Leans to 25° over 20 s and holds for 150 s; the last phase leaves pitch at its default of 0,
    // which brings the head upright.
    s.phases = {still(20), {.duration = 170, .pitch = 25, .ramp = 20}, {.duration = 40, .ramp = 3}};
  } else if (name == "tilt") {
    s.phases = {still(20), {.duration = 125, .roll = 22, .ramp = 3}, {.duration = 30, .ramp = 3}};
  } else if (name == "turn") {
    s.phases = {still(20)};
    add_turns(s.phases, 5);
    s.phases.push_back(still(20));
  } else if (name == "walk") {
    s.phases = {still(20), walking(60), still(20)};
  } else if (name == "gap") {
    s.phases = {still(120)};
    s.gaps = {{.start = 60, .duration = 5}};
  } else if (name == "switch") {
    s.phases = {still(120)};
    s.switch_at = 60;
  } else if (name == "desk") {
    s.phases = {still(30), {.duration = 130, .pitch = 25, .ramp = 10}, {.duration = 30, .ramp = 3}};
    add_turns(s.phases, 3);
    s.phases.push_back(walking(40));
    s.phases.push_back(still(20));
  } else if (name == "hour") {
    s.phases = {still(20)};
    // Each block lasts 1200 s, so with the opening 20 s the path is 3620 s long.
    for (int block = 0; block < 3; ++block) {
      s.phases.push_back(still(500, 3));
      s.phases.push_back({.duration = 200, .pitch = 24, .ramp = 20});
      s.phases.push_back({.duration = 100, .pitch = 2, .ramp = 3});
      s.phases.push_back({.duration = 130, .roll = 20, .ramp = 3});
      s.phases.push_back({.duration = 100, .ramp = 3});
      add_turns(s.phases, 3);
      s.phases.push_back(walking(60));
      s.phases.push_back(still(80));
    }
  } else {
    return std::nullopt;
  }
  return s;
}

}  // namespace kestrova_motion_trace
