// The synthetic head-motion fixture and its trace file format.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>

#include <gtest/gtest.h>

#include "kestrova_core/posture/math.hpp"
#include "kestrova_motion_trace/generator.hpp"
#include "kestrova_motion_trace/trace_file.hpp"
#include "kestrova_platform/motion/trace.hpp"
#include "support/temp_dir.hpp"

namespace {

using kestrova_core::posture::HeadSample;
using kestrova_core::posture::Quaternion;
using kestrova_core::posture::SensorLocation;
using kestrova_core::posture::Vec3;
namespace trace = kestrova_motion_trace;
namespace math = kestrova_core::posture::math;

std::string written(const std::vector<HeadSample>& samples) {
  std::ostringstream out;
  trace::write_trace(out, samples);
  return out.str();
}

kestrova_core::Result<std::vector<HeadSample>> read(const std::string& text) {
  std::istringstream in(text);
  return trace::read_trace(in);
}

TEST(TraceFile, WritesShortestNumbersAndReadsThemBackExactly) {
  HeadSample plain;
  plain.time = 1000.5;
  plain.gravity = {0, 0.1, -1};
  // Values that a careless number format would lose: a very small one, a negative zero, and
  // 5e-324, the smallest positive double.
  plain.user_acceleration = {1e-300, -0.0, 5e-324};
  plain.rotation_rate = {1.0 / 3, 123456789.125, -2.5e-7};
  plain.location = SensorLocation::left;
  const std::string text = written({plain});
  EXPECT_EQ(
      text,
      "time,qx,qy,qz,qw,gx,gy,gz,ux,uy,uz,rx,ry,rz,location\n"
      "1000.5,0,0,0,1,0,0.1,-1,1e-300,-0,5e-324,0.3333333333333333,123456789.125,-2.5e-07,1\n");

  std::vector<HeadSample> samples{plain};
  for (SensorLocation l : {SensorLocation::unspecified, SensorLocation::right}) {
    HeadSample s = plain;
    // The next double after 1000.5 differs only in its last bit, so the comparison below fails if
    // writing or reading drops any precision.
    s.time = std::nextafter(plain.time, 2000.0);
    // The squares 0.01, 0.04 and 0.09 add up to 0.14, so this w makes the quaternion unit length.
    s.attitude = {0.1, -0.2, 0.3, std::sqrt(1 - 0.14)};
    s.location = l;
    samples.push_back(s);
  }
  auto back = read(written(samples));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, samples);
  // Equality can't see this, because -0.0 == 0.0; the sign has to be checked on its own.
  EXPECT_TRUE(std::signbit((*back)[0].user_acceleration.y));
}

TEST(TraceFile, ToleratesLineEndingsAndRefusesMalformedLines) {
  const std::string header = "time,qx,qy,qz,qw,gx,gy,gz,ux,uy,uz,rx,ry,rz,location";
  const std::string good = "1,0,0,0,1,0,0,-1,0,0,0,0,0,0,2";
  // The carriage returns must not end up in the last field, where they would spoil the location,
  // and the blank line at the end must not count as a sample.
  auto crlf = read(header + "\r\n" + good + "\r\n\r\n");
  ASSERT_TRUE(crlf) << crlf.error().to_string();
  ASSERT_EQ(crlf->size(), 1u);
  EXPECT_EQ((*crlf)[0].location, SensorLocation::right);

  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty"},
      {"time,qx\n" + good + "\n", "line 1"},
      {header + "\n" + good + "\n1,0,0,0,1,0,0,-1,0,0,0,0,0,2\n",
       "line 3: expected 15 fields, found 14"},
      {header + "\n1,0,0,0,1,0,0,-1,0,0,0,0,0,0,0,1\n", "found 16"},
      {header + "\n1,0,0,0,1,0,0,-1,0,zero,0,0,0,0,1\n", "field 10 is not a number"},
      {header + "\n1,0,0,0,1,0,0,-1,0,,0,0,0,0,1\n", "field 10 is not a number"},
      {header + "\n1,0,0,0,1,0,0,-1,0,0x1,0,0,0,0,1\n", "field 10 is not a number"},
      {header + "\n1,0,0,0,1,0,0,-1,0,0,0,0,0,0,3\n", "unknown location \"3\""},
      {header + "\n1,0,0,0,1,0,0,-1,0,0,0,0,0,0,left\n", "unknown location"},
  };
  for (const Case& c : cases) {
    auto result = read(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_NE(result.error().to_string().find(c.error), std::string::npos)
        << result.error().to_string();
  }
}

// The generator's writer and the platform's replay reader are separate functions that must agree
// on one format. This test feeds the output of the first to the second, so a change to either that
// the other doesn't follow shows up here.
TEST(TraceFile, EveryScenarioIsATraceTheMotionReplayAccepts) {
  for (std::string_view name : trace::scenario_names()) {
    const auto samples = trace::generate(*trace::scenario(name, 4));
    std::istringstream in(written(samples));
    auto replayed = kestrova_platform::motion::read_trace(in);
    ASSERT_TRUE(replayed) << name << ": " << replayed.error().to_string();
    ASSERT_EQ(replayed->size(), samples.size()) << name;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto& r = (*replayed)[i];
      // Exact equality is right here although these are doubles, since the written numbers read
      // back to the same value.
      ASSERT_EQ(r.timestamp, samples[i].time) << name << " " << i;
      ASSERT_EQ(r.gravity, samples[i].gravity) << name << " " << i;
      ASSERT_EQ(r.sensor_location, std::int64_t(samples[i].location)) << name << " " << i;
    }
  }
}

TEST(MotionTrace, SameSeedSameSamplesOtherSeedOtherNoise) {
  for (std::string_view name : trace::scenario_names()) {
    // This scenario is passed over in the seed comparison only; the replay test above goes through
    // the names without skipping any.
    if (name == "hour") continue;
    const auto a = trace::generate(*trace::scenario(name, 5));
    EXPECT_FALSE(a.empty()) << name;
    EXPECT_EQ(a, trace::generate(*trace::scenario(name, 5))) << name;
    // The scenario's motion doesn't change with the seed as far as this test cares; it is enough
    // that some sample differs.
    EXPECT_NE(a, trace::generate(*trace::scenario(name, 6))) << name;
  }
  EXPECT_FALSE(trace::scenario("sleeping", 1));
}

TEST(MotionTrace, TimingHasJitterDropoutsAndGaps) {
  const auto scenario = *trace::scenario("gap", 3);
  const auto samples = trace::generate(scenario);
  // 120 s at 25 Hz, 1 % lost, 5 s missing.
  EXPECT_NEAR(double(samples.size()), 115 * 25 * 0.99, 60);
  double shortest = 1, longest = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double interval = samples[i].time - samples[i - 1].time;
    shortest = std::min(shortest, interval);
    // The interval that spans the gap is about 5 s long and would hide the others. An interval
    // therefore counts only when it ends before second 60 or begins at second 65 or later.
    if (samples[i].time - scenario.start < 60 || samples[i - 1].time - scenario.start >= 65)
      longest = std::max(longest, interval);
    const double at = samples[i].time - scenario.start;
    EXPECT_FALSE(at >= 60 && at < 65) << at;
  }
  // The nominal interval is 1 / 25 = 0.04 s. A shortest one below that shows that jitter is
  // applied, and the lower bound shows that it never brings two samples close together.
  EXPECT_GT(shortest, 0.02);
  EXPECT_LT(shortest, 0.04);
  // A dropped sample doubles an interval now and then.
  EXPECT_GT(longest, 0.06);
  // One lost sample gives about 0.08 s and two in a row about 0.12 s, so the bound allows for
  // both.
  EXPECT_LT(longest, 0.13);
}

// Noise-free samples, so that the fields can be checked against each other; `rate` samples a
// second, evenly spaced.
std::vector<HeadSample> clean(std::string_view name, double rate = 25) {
  // The name must be a known scenario, as the result is used without a check. The seed is fixed at
  // 1, and the settings below are overwritten before generate runs, since it reads them from the
  // scenario.
  auto scenario = *trace::scenario(name, 1);
  scenario.gravity_noise = scenario.rotation_noise = scenario.acceleration_noise = 0;
  scenario.rate = rate;
  scenario.jitter = 0;
  scenario.dropout = 0;
  return trace::generate(scenario);
}

TEST(MotionTrace, GravityAndRotationFollowTheAttitude) {
  // A thousand samples a second, so that the attitude's change between two of them is the
  // rotation rate times the interval.
  const auto samples = clean("turn", 1000);
  // 80° in 0.35 s is 3.99 rad/s on average, and the peak expected at the end is 1.875 times that,
  // about 7.48. With samples 1 ms apart, one falls close enough to the peak for the narrow
  // tolerance there.
  double fastest = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Quaternion& q = samples[i].attitude;
    // The world's down seen from the head: minus the last row of the attitude's rotation.
    const Vec3 down{-2 * (q.x * q.z - q.w * q.y), -2 * (q.y * q.z + q.w * q.x),
                    -(1 - 2 * (q.x * q.x + q.y * q.y))};
    EXPECT_LT(math::length(samples[i].gravity - down), 1e-12) << i;
    fastest = std::max(fastest, math::length(samples[i].rotation_rate));
    if (i == 0) continue;
    // conj(p) ⊗ q = (ω dt / 2, 1) for a small turn ω dt in the head's axes (to within the
    // trapezoid rule's error where the turn starts and stops).
    const Quaternion& p = samples[i - 1].attitude;
    // The vector part of conj(p) ⊗ q. Its order matters: with p on the left the turn comes out in
    // the head's own axes, which are those of rotation_rate.
    const Vec3 half_turn{p.w * q.x - p.x * q.w - p.y * q.z + p.z * q.y,
                         p.w * q.y + p.x * q.z - p.y * q.w - p.z * q.x,
                         p.w * q.z - p.x * q.y + p.y * q.x - p.z * q.w};
    const double dt = samples[i].time - samples[i - 1].time;
    const Vec3 mean_rate = 0.5 * (samples[i].rotation_rate + samples[i - 1].rotation_rate);
    // Dividing twice the half turn by dt gives a rate to set against the mean of both ends. The
    // tolerance has a relative part for the fast stretch and a fixed part for when the head is
    // still and the mean rate is near zero.
    EXPECT_LT(math::length((2 / dt) * half_turn - mean_rate), 1e-3 * math::length(mean_rate) + 1e-3)
        << i;
  }
  // 80° in 0.35 s, eased in and out: about 7.5 rad/s at the fastest.
  EXPECT_NEAR(fastest, 1.875 * 80 * std::numbers::pi / 180 / 0.35, 0.01);
}

TEST(MotionTrace, UserAccelerationComesFromTheEarbudsPath) {
  for (const HeadSample& s : clean("upright")) EXPECT_LT(math::length(s.user_acceleration), 1e-6);
  // Walking: 6 cm of bounce at 1.8 steps a second is about 0.78 g at the top and bottom.
  double peak = 0;
  for (const HeadSample& s : clean("walk"))
    peak = std::max(peak, math::length(s.user_acceleration));
  // The peak of a sine of amplitude A is A(2πf)². Here that is 0.06 × 11.31² = 7.67 m/s², and
  // dividing by 9.80665 gives 0.78 g.
  EXPECT_NEAR(peak, 0.06 * std::pow(2 * std::numbers::pi * 1.8, 2) / 9.80665, 0.1);
}

TEST(MotionTrace, OtherEarbudTakesOverAtTheSwitch) {
  const auto scenario = *trace::scenario("switch", 2);
  for (const HeadSample& s : trace::generate(scenario)) {
    // The sample exactly at the switch already belongs to the right earbud.
    const bool after = s.time - scenario.start >= *scenario.switch_at;
    EXPECT_EQ(s.location, after ? SensorLocation::right : SensorLocation::left) << s.time;
  }
}

TEST(MotionTrace, DeskSlumpsAndEndsInThePoseItStartsFromSoThatItLoops) {
  const auto samples = clean("desk", 5);
  // At 5 samples a second this asks for more than 250 s of motion, so the search for second 150
  // below can't run off the end of a short trace.
  ASSERT_GT(samples.size(), 250u * 5);
  const HeadSample& first = samples.front();
  const HeadSample& last = samples.back();
  // Gravity must match and the head must be at rest at the end; otherwise a replay that starts
  // over would show a jump.
  EXPECT_LT(math::length(last.gravity - first.gravity), 1e-9);
  EXPECT_LT(math::length(last.rotation_rate), 1e-9);
  // Halfway through the slump the head leans 25° forward.
  const auto slumped = std::ranges::find_if(samples, [&](const HeadSample& s) { return s.time - first.time >= 150; });
  ASSERT_NE(slumped, samples.end());
  // Upright, gravity.z is -1 and the lean is acos(1) = 0°; at 25° it is about -0.906. The clamp
  // matters because rounding could push the value just past 1, where acos gives NaN.
  const double lean = std::acos(std::clamp(-slumped->gravity.z, -1.0, 1.0)) * 180 / std::numbers::pi;
  EXPECT_NEAR(lean, 25, 0.5);
}

std::filesystem::path tool() {
  return kestrova_test::binary_dir() / "tools/motion_trace/kestrova-motion-trace";
}

int run(const std::string& arguments) {
  // The arguments pass through a shell unquoted, so paths with spaces or shell characters would be
  // split or changed. The status from std::system is encoded and must be unpacked with the wait
  // macros; -1 stands for anything but a normal exit.
  const int status = std::system((tool().string() + " " + arguments + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MotionTraceCommand, WritesTheScenarioAsATraceFile) {
  kestrova_test::TempDir dir;
  const auto file = dir / "slump.csv";
  ASSERT_EQ(run("--seed 9 slump " + file.string()), 0);
  std::ifstream in(file);
  auto samples = trace::read_trace(in);
  ASSERT_TRUE(samples) << samples.error().to_string();
  // Ties the command to the library: the same name and seed must give the same samples, whether
  // generated here or read back from the file.
  EXPECT_EQ(*samples, trace::generate(*trace::scenario("slump", 9)));

  // An unknown scenario, a seed that isn't a number and missing arguments all exit with 2. A file
  // that can't be written has only to give some other result than success.
  EXPECT_EQ(run("sleeping " + (dir / "x.csv").string()), 2);
  EXPECT_EQ(run("--seed nine slump"), 2);
  EXPECT_EQ(run(""), 2);
  EXPECT_NE(run("slump " + (dir / "missing/folder/x.csv").string()), 0);
}

}  // namespace
