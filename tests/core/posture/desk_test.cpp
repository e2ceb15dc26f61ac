#include "kestrova_core/posture/desk.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_motion_trace/generator.hpp"

namespace {

using kestrova_core::posture::Desk;
using kestrova_core::posture::DeskOutput;
using kestrova_core::posture::Grade;
using kestrova_core::posture::HeadSample;
using kestrova_core::posture::MachineState;
using kestrova_core::posture::Quaternion;
using kestrova_core::posture::SegmentState;
using kestrova_core::posture::SensorLocation;
using kestrova_core::posture::Vec3;
namespace math = kestrova_core::posture::math;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kWall = 1'700'000'000'000;

double radians(double degrees) { return degrees * std::numbers::pi / 180; }

// Gravity seen by a head leaning forward by `pitch` or sideways by `roll` (degrees).
Vec3 leaning(double pitch, double roll = 0) {
  if (roll != 0) return {std::sin(radians(roll)), 0, -std::cos(radians(roll))};
  return {0, std::sin(radians(pitch)), -std::cos(radians(pitch))};
}

HeadSample sample(double time, Vec3 gravity = {0, 0, -1}, Vec3 rotation = {}) {
  HeadSample s;
  s.time = time;
  s.gravity = gravity;
  s.rotation_rate = rotation;
  return s;
}

// Wall-clock milliseconds that go with a sample time.
std::int64_t wall(double time) { return kWall + std::int64_t(std::llround(time * 1000)); }

const math::GravityFrame kUpright = math::GravityFrame::capture({0, 0, -1});

// Calibration: sample times 1000 + k/16, exact in binary.
double cal(int k) { return 1000 + k / 16.0; }

TEST(DeskCalibration, ProgressSettlesCollectsAndAcceptsAStillHead) {
  Desk desk = Desk::to_calibrate();
  const Vec3 gravity{0.1, 0.2, -1};
  for (int k = 0; k < 80; ++k) {
    const DeskOutput out = desk.process(sample(cal(k), gravity), wall(cal(k)));
    EXPECT_EQ(out, DeskOutput{}) << k;
    ASSERT_TRUE(desk.calibration) << k;
    EXPECT_LT(desk.calibration->progress, 0.99) << k;
    if (k == 16) {
      EXPECT_DOUBLE_EQ(desk.calibration->progress, 0.2);
    }
    if (k == 40) {
      EXPECT_DOUBLE_EQ(desk.calibration->progress, 0.5);
    }
  }
  EXPECT_DOUBLE_EQ(desk.calibration->progress, 79 / 16.0 / 5);
  // The first buffered sample came at e = 2.0 s; at k = 80 the buffer spans 3 s.
  const DeskOutput out = desk.process(sample(cal(80), gravity), wall(cal(80)));
  ASSERT_TRUE(out.frame);
  const auto expected = math::GravityFrame::capture(gravity);
  EXPECT_NEAR(out.frame->g0.x, expected.g0.x, 1e-12);
  EXPECT_NEAR(out.frame->g0.y, expected.g0.y, 1e-12);
  EXPECT_NEAR(out.frame->g0.z, expected.g0.z, 1e-12);
  EXPECT_EQ(desk.estimator.frame, out.frame);
  EXPECT_FALSE(desk.calibration);
  EXPECT_FALSE(desk.restless);
  EXPECT_EQ(desk.estimator.reference_attitude, Quaternion{});
  // The filters start afresh: the next sample's angles pass through unfiltered.
  EXPECT_FALSE(desk.estimator.pitch.value);
  EXPECT_FALSE(desk.estimator.roll.value);
  EXPECT_FALSE(desk.segment_start);
}

TEST(DeskCalibration, UnevenRotationIsRejectedAndStartsOver) {
  Desk desk = Desk::to_calibrate();
  // Rotation speeds 0 and 0.6 rad/s: mean 0.3, but variance 0.09.
  for (int k = 0; k <= 80; ++k)
    desk.process(sample(cal(k), {0, 0, -1}, {0, k % 2 ? 0.6 : 0.0, 0}), 0);
  ASSERT_TRUE(desk.calibration);
  EXPECT_EQ(desk.calibration->progress, 0);
  EXPECT_TRUE(desk.calibration->restless);
  EXPECT_TRUE(desk.restless);
  EXPECT_TRUE(desk.buffer.empty());
  EXPECT_EQ(desk.calibration_start, cal(80));

  // A still head after that is accepted five seconds later; the restless flag stays.
  for (int k = 81; k < 160; ++k) {
    EXPECT_FALSE(desk.process(sample(cal(k)), 0).frame) << k;
    EXPECT_TRUE(desk.calibration->restless);
  }
  EXPECT_TRUE(desk.process(sample(cal(160)), 0).frame);
  EXPECT_TRUE(desk.restless);
}

TEST(DeskCalibration, OppositeQuaternionsOfOneAttitudeAverageToIt) {
  Desk desk = Desk::to_calibrate();
  const Quaternion q{0, 0, std::sin(radians(15)), std::cos(radians(15))};
  const Quaternion minus_q{-q.x, -q.y, -q.z, -q.w};
  for (int k = 0; k <= 80; ++k) {
    HeadSample s = sample(cal(k));
    s.attitude = k % 2 ? minus_q : q;
    desk.process(s, 0);
  }
  ASSERT_TRUE(desk.estimator.reference_attitude);
  EXPECT_NEAR(desk.estimator.reference_attitude->z, q.z, 1e-12);
  EXPECT_NEAR(desk.estimator.reference_attitude->w, q.w, 1e-12);
}

TEST(DeskCalibration, GravityThatAveragesToNothingIsRefused) {
  // Such a frame could never measure anything; the attempt starts over without blaming the
  // user for moving.
  for (const Vec3 gravity : {Vec3{}, Vec3{1e-14, 0, 0}}) {
    Desk desk = Desk::to_calibrate();
    for (int k = 0; k <= 80; ++k) EXPECT_FALSE(desk.process(sample(cal(k), gravity), 0).frame) << k;
    ASSERT_TRUE(desk.calibration);
    EXPECT_FALSE(desk.estimator.frame);
    EXPECT_EQ(desk.calibration->progress, 0);
    EXPECT_FALSE(desk.calibration->restless);
    EXPECT_EQ(desk.calibration_start, cal(80));
    EXPECT_TRUE(desk.buffer.empty());
  }
}

TEST(DeskSamples, NonFiniteSamplesNeverReachTheState) {
  const std::function<void(HeadSample&)> spoilers[] = {
      [](HeadSample& s) { s.time = kNaN; },
      [](HeadSample& s) { s.time = kInf; },
      [](HeadSample& s) { s.gravity.y = kNaN; },
      [](HeadSample& s) { s.gravity.z = -kInf; },
      [](HeadSample& s) { s.attitude.w = kNaN; },
      [](HeadSample& s) { s.user_acceleration.x = kInf; },
      [](HeadSample& s) { s.rotation_rate.z = kNaN; },
  };
  Desk calibrating = Desk::to_calibrate();
  for (int k = 0; k < 40; ++k) calibrating.process(sample(cal(k)), 0);
  Desk tracking = Desk::from_frame(kUpright);
  for (int k = 0; k < 40; ++k) tracking.process(sample(cal(k)), wall(cal(k)));
  ASSERT_TRUE(tracking.segment_start);

  for (const auto& spoil : spoilers) {
    for (Desk* desk : {&calibrating, &tracking}) {
      const Desk before = *desk;
      HeadSample bad = sample(cal(48));
      spoil(bad);
      EXPECT_EQ(desk->process(bad, wall(cal(48))), DeskOutput{});
      EXPECT_TRUE(*desk == before);
    }
  }
  // The stream goes on as if the bad samples had never come.
  for (int k = 40; k <= 80; ++k) tracking.process(sample(cal(k)), wall(cal(k)));
  EXPECT_EQ(tracking.band, Grade::excellent);
  EXPECT_EQ(tracking.machine.state, MachineState::ok);
  EXPECT_EQ(*tracking.estimator.pitch.value, 0);
  EXPECT_TRUE(calibrating.process(sample(cal(80)), 0).frame);
}

TEST(DeskSamples, WithoutFrameOrCalibrationNothingHappens) {
  Desk desk = Desk::from_frame(std::nullopt);
  const Desk before = desk;
  for (int k = 0; k < 40; ++k)
    EXPECT_EQ(desk.process(sample(cal(k), leaning(30)), wall(cal(k))), DeskOutput{});
  EXPECT_TRUE(desk == before);
}

TEST(DeskSamples, StoredFrameWaitsForAStillHeadToTakeTheReferenceAttitude) {
  Desk desk = Desk::from_frame(kUpright);
  const Desk before = desk;
  EXPECT_EQ(desk.process(sample(cal(0), {0, 0, -1}, {0.35, 0, 0}), wall(cal(0))), DeskOutput{});
  EXPECT_TRUE(desk == before);

  HeadSample slow = sample(cal(1), {0, 0, -1}, {0, 0.34, 0});
  slow.attitude = {0, 0, 0, 2};
  desk.process(slow, wall(cal(1)));
  EXPECT_EQ(desk.estimator.reference_attitude, Quaternion{});
  EXPECT_EQ(desk.segment_start, cal(1));
  EXPECT_EQ(desk.segment_wall, wall(cal(1)));
  // A later fast turn no longer stops tracking.
  desk.process(sample(cal(3), {0, 0, -1}, {2, 0, 0}), 0);
  EXPECT_EQ(desk.estimator.pitch.last_time, cal(3));
}

TEST(DeskSamples, OnlyOneSampleATenthOfASecondIsJudged) {
  Desk desk = Desk::from_frame(kUpright);
  desk.process(sample(cal(0)), 0);
  EXPECT_EQ(desk.last_processed, cal(0));
  // 0.0625 s later: the filters see it, nothing else does.
  desk.process(sample(cal(1), leaning(3)), 0);
  EXPECT_EQ(desk.estimator.pitch.last_time, cal(1));
  EXPECT_EQ(desk.last_processed, cal(0));
  EXPECT_EQ(desk.gate.accel_window.size(), 1u);
  EXPECT_EQ(desk.machine.last_time, cal(0));
  EXPECT_EQ(desk.last_scored, cal(0));
  // 0.125 s after the last judged one it is judged again.
  desk.process(sample(cal(2)), 0);
  EXPECT_EQ(desk.last_processed, cal(2));
  EXPECT_EQ(desk.gate.accel_window.size(), 2u);
}

// Tracking runs: one sample every 1/8 s from t = 2000, each with its own wall time.
struct Tracking {
  Desk desk = Desk::from_frame(kUpright);
  double t = 2000;
  std::vector<std::pair<double, DeskOutput>> outputs;  // the non-empty ones

  DeskOutput step(Vec3 gravity, Vec3 rotation = {}) {
    DeskOutput out = desk.process(sample(t, gravity, rotation), wall(t));
    if (out != DeskOutput{}) outputs.emplace_back(t, out);
    t += 0.125;
    return out;
  }
  void hold(double seconds, Vec3 gravity) {
    for (double end = t + seconds; t < end;) step(gravity);
  }
};

TEST(DeskSegments, SegmentsCloseOnStateChangesAndEverySixtySeconds) {
  Tracking run;
  run.hold(60, leaning(0));
  EXPECT_TRUE(run.outputs.empty());
  DeskOutput out = run.step(leaning(0));
  ASSERT_TRUE(out.segment);
  EXPECT_EQ(*out.segment,
            (kestrova_core::posture::Segment{100.0, wall(2000), 60, SegmentState::ok}));
  EXPECT_EQ(run.desk.segment_start, 2060);
  EXPECT_EQ(run.desk.segment_wall, wall(2060));
  EXPECT_EQ(run.desk.segment_score.total, 0);

  // A change of state 0.25 s into a segment reports nothing but opens the next one. A head
  // turning at 7 rad/s is not measurable.
  run.step(leaning(0));
  EXPECT_FALSE(run.step(leaning(0), {7, 0, 0}).segment);
  EXPECT_EQ(run.desk.segment_start, 2060.25);
  EXPECT_EQ(run.desk.segment_state, SegmentState::unmeasurable);

  // Three seconds after measuring resumes the machine is ok again: the unmeasurable segment
  // closes with the score of the graded time it held.
  run.outputs.clear();
  run.hold(10, leaning(0));
  ASSERT_EQ(run.outputs.size(), 1u);
  const auto& [closed_at, closed] = run.outputs[0];
  EXPECT_EQ(closed_at, 2063.375);
  ASSERT_TRUE(closed.segment);
  EXPECT_EQ(closed.segment->state, SegmentState::unmeasurable);
  EXPECT_EQ(closed.segment->duration, 3.125);
  EXPECT_EQ(closed.segment->score, 100);
}

TEST(DeskSegments, SegmentScoreIncludesTheStepThatClosesIt) {
  // Thirty seconds upright, then leaning: the grades change along the way, so the closing
  // step's grade moves the segment's score.
  Tracking run;
  kestrova_core::posture::Score expected;
  for (int k = 0; k < 480; ++k) {
    run.step(leaning(k < 240 ? 0 : 25));
    if (k > 0) expected.add(run.desk.machine.grade, 0.125, run.t);
  }
  const DeskOutput out = run.step(leaning(25));
  expected.add(run.desk.machine.grade, 0.125, run.t);
  ASSERT_TRUE(out.segment);
  EXPECT_EQ(out.segment->duration, 60);
  ASSERT_TRUE(out.segment->score);
  EXPECT_NEAR(*out.segment->score, *expected.value(), 1e-9);
}

TEST(DeskSegments, SegmentWithHalfASecondOfGradedTimeHasNoScore) {
  Tracking run;
  run.hold(0.5, leaning(0));  // graded steps: 3 × 0.125 s
  const DeskOutput out = run.step(leaning(0, 70));
  ASSERT_TRUE(out.segment);
  EXPECT_EQ(out.segment->duration, 0.5);
  EXPECT_EQ(out.segment->state, SegmentState::ok);
  EXPECT_FALSE(out.segment->score);
}

TEST(DeskSegments, UnmeasurableSampleClearsTheBand) {
  Tracking run;
  run.step(leaning(0));
  EXPECT_EQ(run.desk.band, Grade::excellent);
  run.step(leaning(0, 70));
  EXPECT_FALSE(run.desk.band);
  EXPECT_EQ(run.desk.machine.state, MachineState::unmeasurable);
}

TEST(DeskSegments, SlumpReminderIsReportedOnTheOneCallThatAsksForIt) {
  Tracking run;
  run.hold(200, leaning(25));
  std::vector<double> reminders;
  std::vector<std::pair<double, SegmentState>> segments;
  for (const auto& [at, out] : run.outputs) {
    if (out.nudge) reminders.push_back(at);
    if (out.segment) segments.emplace_back(at, out.segment->state);
  }
  // Slouching from the first sample: slump alert at 60 s, reminder 30 s later.
  EXPECT_EQ(reminders, std::vector<double>{2090});
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments[0], std::make_pair(2060.0, SegmentState::ok));
  EXPECT_EQ(segments[1], std::make_pair(2120.0, SegmentState::slump));
}

TEST(DeskRecentring, SixHundredSecondsOfSteadyGoodPostureMoveTheFramePartWay) {
  const Vec3 held = leaning(4);
  const math::GravityFrame original = kUpright;
  Tracking run;
  run.hold(600, held);
  EXPECT_EQ(run.desk.estimator.frame, original);
  EXPECT_FALSE(run.desk.frame_moved);
  run.step(held);  // t − steady_since = 600
  ASSERT_TRUE(run.desk.frame_moved);
  const Vec3 expected = math::normalise(original.g0 + 0.01 * (held - original.g0));
  const math::GravityFrame moved = *run.desk.estimator.frame;
  EXPECT_NEAR(moved.g0.x, expected.x, 1e-12);
  EXPECT_NEAR(moved.g0.y, expected.y, 1e-12);
  EXPECT_NEAR(moved.g0.z, expected.z, 1e-12);
  // About 1 % of the way: 0.04° of the 4°.
  EXPECT_NEAR(std::acos(math::dot(moved.g0, original.g0)), radians(0.04), radians(0.001));
  for (const auto& [at, out] : run.outputs) EXPECT_FALSE(out.frame) << at;

  // Then one step every further 60 s.
  run.hold(60 - 0.125, held);
  EXPECT_EQ(run.desk.estimator.frame, moved);
  run.step(held);
  EXPECT_NE(run.desk.estimator.frame, moved);
}

TEST(DeskRecentring, OneSampleLeaningTooFarRestartsTheSteadyTime) {
  Tracking run;
  run.hold(300, leaning(4));
  // One sample at 20° pulls the filtered pitch past 8°.
  run.step(leaning(20));
  EXPECT_FALSE(run.desk.steady_since);
  EXPECT_EQ(run.desk.gravity_count, 0u);
  run.hold(500, leaning(4));
  EXPECT_FALSE(run.desk.frame_moved);
  ASSERT_TRUE(run.desk.steady_since);
  run.hold(*run.desk.steady_since + 600 - run.t + 0.125, leaning(4));
  EXPECT_TRUE(run.desk.frame_moved);
}

// ---- Generated head motion -------------------------------------------------------------

struct Timeline {
  double frame = -1;                                    // when calibration completed
  std::vector<std::pair<double, MachineState>> states;  // each change of state
  std::vector<double> reminders;
  std::vector<std::pair<double, kestrova_core::posture::Segment>> segments;
  std::vector<double> graded;                // judged samples that carried a grade
  std::vector<double> graded_while_turning;  // … with the head turning faster than 6 rad/s
  Desk desk = Desk::to_calibrate();

  double first(MachineState state, double after = 0) const {
    for (const auto& [at, s] : states)
      if (s == state && at >= after) return at;
    return -1;
  }
  bool graded_within(double from, double to) const {
    for (double at : graded)
      if (at >= from && at <= to) return true;
    return false;
  }
};

// Runs a calibrating desk over a built-in scenario; times are seconds after its first sample.
Timeline run_scenario(std::string_view name, std::uint64_t seed) {
  const auto scenario = kestrova_motion_trace::scenario(name, seed);
  Timeline line;
  MachineState state = MachineState::ok;
  for (const HeadSample& s : kestrova_motion_trace::generate(*scenario)) {
    const double at = s.time - scenario->start;
    const DeskOutput out = line.desk.process(s, kWall + std::int64_t(at * 1000));
    if (out.frame) line.frame = at;
    if (out.nudge) line.reminders.push_back(at);
    if (out.segment) line.segments.emplace_back(at, *out.segment);
    if (line.desk.machine.state != state) {
      state = line.desk.machine.state;
      line.states.emplace_back(at, state);
    }
    if (line.desk.last_processed == s.time && line.desk.band) {
      line.graded.push_back(at);
      if (math::length(s.rotation_rate) > 6) line.graded_while_turning.push_back(at);
    }
  }
  return line;
}

constexpr std::uint64_t kSeeds[] = {1, 7, 42};

TEST(DeskScenario, UprightCalibratesAndScoresFullMarks) {
  for (std::uint64_t seed : kSeeds) {
    const Timeline line = run_scenario("upright", seed);
    // Settle 2 s, collect 3 s.
    EXPECT_NEAR(line.frame, 5.0, 0.2) << seed;
    const Vec3 g0 = line.desk.estimator.frame->g0;
    EXPECT_LT(math::length(g0 - Vec3{0, 0, -1}), 0.01) << seed;
    EXPECT_TRUE(line.states.empty()) << seed;
    EXPECT_TRUE(line.reminders.empty()) << seed;
    ASSERT_EQ(line.segments.size(), 4u) << seed;
    for (const auto& [at, segment] : line.segments) {
      EXPECT_EQ(segment.state, SegmentState::ok) << seed << " " << at;
      EXPECT_NEAR(segment.duration, 60, 0.2) << seed << " " << at;
      EXPECT_NEAR(segment.score.value_or(0), 100, 0.01) << seed << " " << at;
    }
    // Tracking starts with the sample after the one that completed the calibration.
    const std::int64_t started = line.segments[0].second.started - kWall;
    EXPECT_GT(started, std::int64_t(1000 * line.frame)) << seed;
    EXPECT_LT(started, std::int64_t(1000 * line.frame) + 200) << seed;
  }
}

TEST(DeskScenario, SlowSlumpBecomesAnAlertWithOneReminderAndRecovers) {
  // The head leans from 0° to 25° between 20 s and 40 s, holds until 190 s, and is back upright
  // at 193 s.
  for (std::uint64_t seed : kSeeds) {
    const Timeline line = run_scenario("slump", seed);
    const double slouching = line.first(MachineState::slouching);
    const double slump = line.first(MachineState::slump);
    const double ok = line.first(MachineState::ok, slump);
    // The slouch grade (pitch above 20°, then ten judged samples) comes near 35 s.
    EXPECT_GT(slouching, 32) << seed;
    EXPECT_LT(slouching, 38) << seed;
    EXPECT_NEAR(slump - slouching, 60, 0.15) << seed;
    ASSERT_EQ(line.reminders.size(), 1u) << seed;
    EXPECT_NEAR(line.reminders[0] - slump, 30, 0.15) << seed;
    // Pitch under 12° from about 191.5 s, then 5 s of recovery.
    EXPECT_GT(ok, 195) << seed;
    EXPECT_LT(ok, 199) << seed;
    EXPECT_LT(line.frame, slouching);
    ASSERT_EQ(line.states.size(), 3u) << seed;

    double slump_time = 0;
    for (const auto& [at, segment] : line.segments) {
      if (segment.state == SegmentState::slump) {
        slump_time += segment.duration;
        EXPECT_LE(segment.score.value_or(100), 30) << seed << " " << at;
      }
    }
    EXPECT_NEAR(slump_time, ok - slump, 0.15) << seed;
  }
}

TEST(DeskScenario, DeskLoopSlumpsOnceIsNotGradedWhileWalkingAndEndsUpright) {
  // The looping desk session: upright to 30 s, leaning to 25° by 40 s and held until 160 s,
  // upright from 163 s, three turns from 190 s, walking from 220 s to 260 s, upright to 280 s.
  for (std::uint64_t seed : kSeeds) {
    const Timeline line = run_scenario("desk", seed);
    const double slump = line.first(MachineState::slump);
    EXPECT_GT(slump, 95) << seed;
    EXPECT_LT(slump, 105) << seed;
    ASSERT_EQ(line.reminders.size(), 1u) << seed;
    EXPECT_NEAR(line.reminders[0] - slump, 30, 0.15) << seed;
    const double recovered = line.first(MachineState::ok, slump);
    EXPECT_GT(recovered, 163) << seed;
    EXPECT_LT(recovered, 170) << seed;
    const double walking = line.first(MachineState::unmeasurable, 219);
    EXPECT_GE(walking, 219) << seed;
    EXPECT_LT(walking, 223) << seed;
    EXPECT_FALSE(line.graded_within(walking, 260)) << seed;
    // The loop starts again upright: the last state is ok.
    ASSERT_FALSE(line.states.empty()) << seed;
    EXPECT_EQ(line.states.back().second, MachineState::ok) << seed;
    EXPECT_GT(line.states.back().first, 260) << seed;
  }
}

TEST(DeskScenario, SustainedSidewaysTiltBecomesAnAlertWithoutReminder) {
  // Roll 22° from 23 s to 145 s, upright again at 148 s.
  for (std::uint64_t seed : kSeeds) {
    const Timeline line = run_scenario("tilt", seed);
    const double tilt = line.first(MachineState::tilt);
    EXPECT_GT(tilt, 22 + 90) << seed;
    EXPECT_LT(tilt, 26 + 90) << seed;
    const double ok = line.first(MachineState::ok, tilt);
    EXPECT_GT(ok, 150) << seed;
    EXPECT_LT(ok, 154) << seed;
    EXPECT_TRUE(line.reminders.empty()) << seed;
    EXPECT_EQ(line.states.size(), 2u) << seed;
  }
}

TEST(DeskScenario, NothingIsGradedWhileTheHeadTurnsFast) {
  // Five quick turns of 80° and back, one every 10 s from 20 s.
  for (std::uint64_t seed : kSeeds) {
    const Timeline line = run_scenario("turn", seed);
    EXPECT_TRUE(line.graded_while_turning.empty()) << seed;
    for (int turn = 0; turn < 5; ++turn) {
      const double start = 20 + 10 * turn;
      const double unmeasurable = line.first(MachineState::unmeasurable, start);
      EXPECT_GE(unmeasurable, start) << seed << " " << turn;
      EXPECT_LT(unmeasurable, start + 0.5) << seed << " " << turn;
      // Back to ok well before the next turn.
      EXPECT_LT(line.first(MachineState::ok, unmeasurable), start + 8) << seed << " " << turn;
    }
    EXPECT_TRUE(line.reminders.empty()) << seed;
  }
}

TEST(DeskScenario, WalkingIsNotGraded) {
  // Walking from 20 s to 80 s.
  for (std::uint64_t seed : kSeeds) {
    const Timeline line = run_scenario("walk", seed);
    const double unmeasurable = line.first(MachineState::unmeasurable);
    EXPECT_GE(unmeasurable, 20) << seed;
    EXPECT_LT(unmeasurable, 22) << seed;
    EXPECT_FALSE(line.graded_within(unmeasurable, 80)) << seed;
    const double ok = line.first(MachineState::ok, unmeasurable);
    EXPECT_GT(ok, 80) << seed;
    EXPECT_LT(ok, 86) << seed;
    EXPECT_EQ(line.states.size(), 2u) << seed;
  }
}

TEST(DeskScenario, GapInTheSamplesCountsNoPostureTime) {
  // No samples from 60 s to 65 s.
  for (std::uint64_t seed : kSeeds) {
    const Timeline line = run_scenario("gap", seed);
    ASSERT_FALSE(line.segments.empty()) << seed;
    // The segment open during the gap closes with it in its duration, but the gap is not
    // scored: the grades around it were all excellent.
    const auto& [closed_at, segment] = line.segments[0];
    EXPECT_GE(closed_at, 65) << seed;
    EXPECT_EQ(segment.state, SegmentState::ok) << seed;
    EXPECT_NEAR(segment.score.value_or(0), 100, 0.01) << seed;
    EXPECT_GT(segment.duration, 59) << seed;
    // After the gap the rate estimate needs a moment: briefly unmeasurable, then ok.
    const double unmeasurable = line.first(MachineState::unmeasurable);
    EXPECT_GE(unmeasurable, 65) << seed;
    EXPECT_LT(unmeasurable, 65.3) << seed;
    EXPECT_LT(line.first(MachineState::ok, unmeasurable), 70) << seed;
    EXPECT_NEAR(line.desk.machine.score.value().value_or(0), 100, 0.01) << seed;
  }
}

TEST(DeskScenario, EarbudSwitchTakesTheNewEarbudsAttitude) {
  const auto scenario = kestrova_motion_trace::scenario("switch", 1);
  Desk desk = Desk::to_calibrate();
  std::optional<Quaternion> before_switch;
  bool switched = false;
  for (const HeadSample& s : kestrova_motion_trace::generate(*scenario)) {
    desk.process(s, 0);
    if (!desk.calibration && !switched && s.location == SensorLocation::left)
      before_switch = desk.estimator.reference_attitude;
    if (!switched && s.location == SensorLocation::right) {
      switched = true;
      ASSERT_TRUE(before_switch);
      EXPECT_NE(desk.estimator.reference_attitude, before_switch);
      EXPECT_EQ(desk.estimator.reference_attitude, math::normalise(s.attitude));
    }
  }
  EXPECT_TRUE(switched);
  // Posture itself is unaffected.
  EXPECT_EQ(desk.machine.state, MachineState::ok);
  EXPECT_EQ(desk.band, Grade::excellent);
}

}  // namespace
