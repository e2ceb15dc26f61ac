#include "kestrova_core/posture/gate.hpp"

#include <gtest/gtest.h>

namespace {

using kestrova_core::posture::Gate;
using kestrova_core::posture::math::Pose;

// Sample times k/16 s after 1000 are exact in binary, so window edges do not depend on rounding.
double at(int k) { return 1000 + k / 16.0; }

Pose pose(double time, double acceleration = 0, double rotation = 0) {
  return {.time = time,
          .pitch = 0,
          .roll = 0,
          .acceleration = acceleration,
          .rotation = rotation,
          .quality = 1};
}

TEST(Gate, TiltLimitIsWiderOnlyForAMostlyForwardLean) {
  struct Case {
    double angle, pitch, roll;
    bool measurable;
  };
  const Case cases[] = {
      {70, 65, 5, true},                        // forward lean: limit 75
      {70, 55, 5, false},                       // 55 < 70 - 10: limit 60
      {70, 60, 5, true},                        // 60 = 70 - 10 still counts as forward
      {70, 65, 50, false},                      // rolled beyond 45
      {70, 65, -45, true},                      // roll exactly 45
      {75, 70, 0, true},                        // at the forward limit
      {75.5, 70, 0, false},                     // beyond it
      {60, -5, 0, true},                        // leaning back: limit 60
      {61, -5, 0, false},   {61, 0, 0, false},  // zero pitch is not a forward lean
  };
  for (const Case& c : cases) {
    Gate gate;
    Pose p = pose(at(0));
    p.pitch = c.pitch;
    p.roll = c.roll;
    EXPECT_EQ(gate.measurable(p, c.angle), c.measurable)
        << c.angle << " " << c.pitch << " " << c.roll;
  }
}

TEST(Gate, PoorQualityIsNeverMeasurable) {
  for (double quality : {0.0, 0.4, 0.4999}) {
    Gate gate;
    Pose p = pose(at(0));
    p.quality = quality;
    EXPECT_FALSE(gate.measurable(p, 0)) << quality;
  }
  Gate gate;
  Pose p = pose(at(0));
  p.quality = 0.5;
  EXPECT_TRUE(gate.measurable(p, 0));
}

TEST(Gate, CalmTestNeedsSixSamplesAndKeepsEntriesExactlyTwoSecondsOld) {
  Gate gate;
  // Five wild samples pass: too few to judge the spread.
  const double wild[] = {0, 2, 0, 2, 0};
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(gate.measurable(pose(at(k), wild[k]), 0)) << k;
  // The sixth gives a spread of about 0.98 g.
  EXPECT_FALSE(gate.measurable(pose(at(5), 0), 0));

  Gate edge;
  EXPECT_TRUE(edge.measurable(pose(at(0), 3), 0));
  for (int k : {16, 24, 28, 30}) EXPECT_TRUE(edge.measurable(pose(at(k), 0), 0)) << k;
  // At k = 32 the first sample is exactly 2.0 s old: it stays, six entries, spread 1.1 g.
  EXPECT_FALSE(edge.measurable(pose(at(32), 0), 0));
  EXPECT_EQ(edge.accel_window.size(), 6u);
  // A sixteenth of a second later it has left.
  EXPECT_TRUE(edge.measurable(pose(at(33), 0), 0));
  EXPECT_EQ(edge.accel_window.size(), 6u);
}

// Acceleration swinging 0.4 / 0.6 g (residual about 0.09 g root mean square, spread 0.1 g so
// the calm test passes) while the rotation stays constant: an uncorrelated bounce.
Pose bounce(int k, double rotation = 0.1) { return pose(at(k), k % 2 ? 0.6 : 0.4, rotation); }

TEST(Gate, UncorrelatedBounceIsToleratedForOneSecond) {
  Gate gate;
  int k = 0;
  while (!gate.hold_since) {
    ASSERT_TRUE(gate.measurable(bounce(k), 0)) << k;
    ++k;
    ASSERT_LT(k, 40) << "no bounce episode started";
  }
  // The episode began at the sample just fed; the residual window already held 8 entries.
  const double start = *gate.hold_since;
  EXPECT_EQ(start, at(k - 1));
  EXPECT_GE(gate.residual_window.size(), 8u);
  for (; at(k) - start < 1.0; ++k) EXPECT_TRUE(gate.measurable(bounce(k), 0)) << k;
  EXPECT_EQ(at(k) - start, 1.0);
  EXPECT_FALSE(gate.measurable(bounce(k), 0));
  EXPECT_FALSE(gate.measurable(bounce(k + 1), 0));

  // Head rotation of 20 rad/s lifts the mean rotation above 0.5: not a bounce any more, the
  // episode ends at once and the sample is measurable.
  EXPECT_TRUE(gate.measurable(bounce(k + 2, 20), 0));
  EXPECT_FALSE(gate.hold_since);
}

TEST(Gate, BounceMatchedByRotationIsNotHeldAgainstTheHead) {
  Gate gate;
  // Every fourth sample jumps to 0.8 g and the rotation jumps with it: the residual's size
  // follows the rotation, so it is the head moving, not the body bouncing.
  for (int k = 0; k < 64; ++k) {
    const bool jump = k % 4 == 3;
    const Pose p = pose(at(k), jump ? 0.8 : 0.5, jump ? 0.4 : 0.1);
    EXPECT_TRUE(gate.measurable(p, 0)) << k;
    EXPECT_FALSE(gate.hold_since) << k;
  }
}

TEST(Gate, StateUpdatesEvenWhenTheAnswerIsNo) {
  Gate gate;
  Pose p = pose(at(0), 0.25);
  p.quality = 0;
  EXPECT_FALSE(gate.measurable(p, 179));
  EXPECT_EQ(gate.smoothed, 0.25);
  EXPECT_EQ(gate.accel_window.size(), 1u);
  EXPECT_EQ(gate.residual_window.size(), 1u);
}

}  // namespace
