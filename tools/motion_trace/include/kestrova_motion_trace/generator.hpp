// Synthetic headphone motion for tests, benchmarks and the motion source's replay.
//
// A scenario is a path of the head's orientation (forward lean, sideways tilt, turn) made of
// phases joined by smooth transitions, plus walking bounce, gaps and an earbud switch. Every
// field of every sample follows from that one path: the attitude is the head's orientation,
// gravity is the world's down seen from the head, the rotation rate is the orientation's rate
// of change, and the user acceleration is that of an earbud sitting off the neck's pivot. On
// top come sensor noise, a jittered rate of about 25 Hz and dropped samples.
//
// The output depends only on the scenario and its seed, bit for bit on every machine: the
// noise and the trigonometry are computed here with plain arithmetic.
//
//   auto samples = kestrova_motion_trace::generate(*kestrova_motion_trace::scenario("slump", 7));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_core/posture/sample.hpp"

namespace kestrova_motion_trace {

using kestrova_core::posture::HeadSample;
using kestrova_core::posture::SensorLocation;

// One stretch of the path: the head moves from the previous phase's pose to this one over
// `ramp` seconds (starting and stopping smoothly), then holds it until the phase ends.
struct Phase {
  double duration = 0;  // s
  double pitch = 0;     // degrees, positive leaning forward
  double roll = 0;      // degrees, positive toward the right shoulder
  double yaw = 0;       // degrees, positive turning left
  double ramp = 1;      // s
  double bounce = 0;    // m, vertical amplitude of walking steps
  double nod = 0;       // degrees, pitch swing that goes with each step
};

// A stretch of sensor time without any sample.
struct Gap {
  double start = 0;     // s after the first sample
  double duration = 0;  // s
};

struct Scenario {
  std::string name;
  std::uint64_t seed = 1;
  double start = 1000;               // sensor time of the first sample, s
  double rate = 25;                  // Hz
  double jitter = 0.1;               // standard deviation of the interval, relative
  double dropout = 0.01;             // chance that a sample is lost
  double gravity_noise = 0.003;      // g, each axis
  double rotation_noise = 0.02;      // rad/s, each axis
  double acceleration_noise = 0.01;  // g, each axis
  SensorLocation location = SensorLocation::left;
  std::optional<double> switch_at;  // s after the start: the other earbud takes over
  std::vector<Phase> phases;
  std::vector<Gap> gaps;

  // Length of the path, s.
  double duration() const;
};

// The samples of a scenario, in time order.
std::vector<HeadSample> generate(const Scenario& scenario);

// The built-in scenarios: "upright", "slump", "tilt", "turn", "walk", "gap", "switch", "desk"
// (under five minutes of sitting upright, slumping, turning and walking that starts and ends
// upright, so it can be replayed in a loop) and "hour" (an hour at a desk mixing all of them).
std::vector<std::string_view> scenario_names();
// A built-in scenario by name, with the given seed; none for an unknown name.
std::optional<Scenario> scenario(std::string_view name, std::uint64_t seed);

}  // namespace kestrova_motion_trace
