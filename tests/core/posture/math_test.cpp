/*
 * Checks the chain from a raw gravity vector to a graded head pose. A frame of axes is captured
 * from gravity and can be written to JSON and read back; an estimator holding such a frame turns
 * each sample into pitch, roll and quality, with filters smoothing angles between samples. Filters
 * and estimators carry state from one sample to the next, so the tests build a fresh one for each
 * case, or reset it, wherever an earlier sample would disturb the expected number. Most
 * expectations are worked out by hand from simple geometry, while exact equality is used where a
 * value must survive unchanged.
 */
#include "kestrova_core/posture/math.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

namespace {

using kestrova_core::posture::HeadSample;
using kestrova_core::posture::Quaternion;
using kestrova_core::posture::SensorLocation;
using kestrova_core::posture::Vec3;
namespace math = kestrova_core::posture::math;
namespace json = kestrova_core::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The tolerance is absolute, which suits axes of length 0 or 1. A NaN coordinate fails as well,
// because its difference is not within any tolerance.
void expect_near(const Vec3& actual, const Vec3& expected, const char* what) {
  EXPECT_NEAR(actual.x, expected.x, 1e-12) << what;
  EXPECT_NEAR(actual.y, expected.y, 1e-12) << what;
  EXPECT_NEAR(actual.z, expected.z, 1e-12) << what;
}

double radians(double degrees) { return degrees * std::numbers::pi / 180; }

TEST(GravityFrame, CaptureOfKnownDirections) {
  struct Case {
    const char* name;
    Vec3 gravity;
    // g0 is the gravity scaled to length 1, or zero when the input has no usable direction. The
    // three axes are valid even then: they fall back to those of an upright head.
    Vec3 g0, up, forward, right;
  };
  const Case cases[] = {
      {"upright", {0, 0, -1}, {0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}},
      {"upright, not unit", {0, 0, -2.5}, {0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}},
      {"along -y", {0, -1, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}},
      {"upside down", {0, 0, 1}, {0, 0, 1}, {0, 0, -1}, {0, 1, 0}, {-1, 0, 0}},
      {"zero", {0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}},
      // A vector that is not finite would otherwise make every axis NaN.
      {"NaN coordinate", {kNaN, 0, -1}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}},
      {"infinite coordinate", {kInf, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}},
      {"negative infinity", {0, -kInf, -1}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto frame = math::GravityFrame::capture(c.gravity);
    expect_near(frame.g0, c.g0, c.name);
    expect_near(frame.up, c.up, c.name);
    expect_near(frame.forward, c.forward, c.name);
    expect_near(frame.right, c.right, c.name);
  }
}

TEST(GravityFrame, ForwardComesFromTheZAxisWithinAbout8Point6DegreesOfY) {
  // Gravity θ away from -y: the y axis projects onto the plane of up with length sin θ, which
  // is used only from 0.15 (8.63°) on; below it, forward comes from the z axis and points the
  // other way.
  struct Case {
    double degrees;
    double side;  // +1: forward taken from z, -1: from y
  };
  const Case cases[] = {{0, 1}, {8.5, 1}, {8.8, -1}, {30, -1}};
  for (const Case& c : cases) {
    const double t = radians(c.degrees);
    // Here up is (0, cos θ, sin θ). Projecting z onto its plane and normalising gives (0, -sin θ,
    // cos θ), and projecting y gives the exact opposite, hence the single sign in the case. The
    // limit lies between the middle cases: sin 8.5° = 0.148 and sin 8.8° = 0.153.
    const auto frame = math::GravityFrame::capture({0, -std::cos(t), -std::sin(t)});
    EXPECT_NEAR(frame.forward.z, c.side * std::cos(t), 1e-12) << c.degrees;
    EXPECT_NEAR(frame.forward.y, -c.side * std::sin(t), 1e-12) << c.degrees;
    EXPECT_NEAR(math::dot(frame.forward, frame.up), 0, 1e-12) << c.degrees;
  }
}

TEST(GravityFrame, AxesAreARightHandedOrthonormalSetAwayFromGravity) {
  // The list includes gravity close to both ends of the y axis, where the y projection is too
  // short to use, and a vector about 4e-7 long, which must still count as a direction and not as
  // zero.
  const Vec3 directions[] = {{0.3, -0.2, -0.9}, {-0.7, 0.1, -0.7}, {0.01, 0.02, 1},
                             {1, 0, 0},         {0, -1, 0.001},    {0.5, 0.5, 0.5},
                             {-1e-3, 1, -1e-3}, {2e-7, 0, -3e-7}};
  for (const Vec3& g : directions) {
    const auto f = math::GravityFrame::capture(g);
    for (const Vec3* axis : {&f.up, &f.forward, &f.right})
      EXPECT_NEAR(math::length(*axis), 1, 1e-12);
    EXPECT_NEAR(math::dot(f.up, f.forward), 0, 1e-12);
    EXPECT_NEAR(math::dot(f.up, f.right), 0, 1e-12);
    EXPECT_NEAR(math::dot(f.forward, f.right), 0, 1e-12);
    // The dot products above would also accept a mirrored set of axes; only the cross product
    // fixes the handedness, and with it the sign of roll.
    expect_near(math::cross(f.right, f.forward), f.up, "right x forward");
    EXPECT_NEAR(math::dot(f.up, f.g0), -1, 1e-12);
    // up is rebuilt from the final right and forward, not taken from gravity.
    EXPECT_EQ(f.up, math::normalise(math::cross(f.right, f.forward)));
  }
}

TEST(GravityFrame, JsonFormRoundTripsAndWritesNonFiniteAsNull) {
  const auto frame = math::GravityFrame::capture({0.1, -0.3, -0.94});
  const std::string text = json::dump(math::to_json(frame));
  // Position 0 pins both the order of the members and the absence of spaces, so the stored text
  // stays the same for the same frame.
  EXPECT_EQ(text.find("{\"g0\":{\"x\":"), 0u) << text;
  EXPECT_LT(text.find("\"up\""), text.find("\"forward\""));
  EXPECT_LT(text.find("\"forward\""), text.find("\"right\""));
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  auto back = math::read_frame(*parsed);
  ASSERT_TRUE(back) << back.error().to_string();
  // Equality is exact: the numbers are written with enough digits to give back the same doubles.
  EXPECT_EQ(*back, frame);

  EXPECT_EQ(json::dump(math::to_json(Vec3{0.1, -2, kNaN})), R"({"x":0.1,"y":-2.0,"z":null})");
  // Writing a vector that is not finite succeeds, but the null it leaves is refused on reading, so
  // such a vector cannot come back as a plausible number.
  auto with_null = json::parse(json::dump(math::to_json(Vec3{0.1, kInf, 0})));
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(math::read_vec3(*with_null));
}

TEST(GravityFrame, ReadingAcceptsAnyKeyOrderOtherKeysAndPositionalForms) {
  // The positional form lists g0, up, forward and right in this order, and x, y, z within each.
  // Objects and arrays may be mixed, and unknown keys such as "w" and "note" are ignored.
  const math::GravityFrame expected{{0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  const char* accepted[] = {
      R"({"right":{"z":0,"y":0,"x":1},"forward":{"x":0,"y":1,"z":0},"up":{"x":0,"y":0,"z":1},"g0":{"x":0,"y":0,"z":-1}})",
      R"({"g0":{"x":0,"y":0,"z":-1,"w":7},"up":{"x":0,"y":0,"z":1},"forward":{"x":0,"y":1,"z":0},"right":{"x":1,"y":0,"z":0},"note":"x"})",
      R"([[0,0,-1],[0,0,1],[0,1,0],[1,0,0]])",
      R"([{"x":0,"y":0,"z":-1},[0,0,1],[0,1.0,0],{"z":0,"x":1,"y":0}])",
  };
  for (const char* text : accepted) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    auto frame = math::read_frame(*value);
    ASSERT_TRUE(frame) << text << ": " << frame.error().to_string();
    EXPECT_EQ(*frame, expected) << text;
  }
}

TEST(GravityFrame, ReadingRefusesMissingWrongAndRepeatedMembers) {
  const char* refused[] = {
      R"({"g0":{"x":0,"y":0,"z":-1},"up":{"x":0,"y":0,"z":1},"forward":{"x":0,"y":1,"z":0}})",
      R"({"g0":{"x":0,"y":0},"up":[0,0,1],"forward":[0,1,0],"right":[1,0,0]})",
      R"({"g0":{"x":0,"y":0,"z":null},"up":[0,0,1],"forward":[0,1,0],"right":[1,0,0]})",
      R"({"g0":{"x":0,"y":"0","z":-1},"up":[0,0,1],"forward":[0,1,0],"right":[1,0,0]})",
      R"({"g0":[0,0],"up":[0,0,1],"forward":[0,1,0],"right":[1,0,0]})",
      R"({"g0":[0,0,-1,0],"up":[0,0,1],"forward":[0,1,0],"right":[1,0,0]})",
      R"({"g0":true,"up":[0,0,1],"forward":[0,1,0],"right":[1,0,0]})",
      R"([[0,0,-1],[0,0,1],[0,1,0]])",
      R"("frame")",
  };
  for (const char* text : refused) {
    auto value = json::parse(text);
    // Each text has to be valid JSON, so that the refusal below comes from read_frame and not from
    // the parser.
    ASSERT_TRUE(value) << text;
    EXPECT_FALSE(math::read_frame(*value)) << text;
  }
  // Repeated keys are already stopped by the parser, so read_frame is never handed an object with
  // two values for x.
  EXPECT_FALSE(json::parse(R"({"x":0,"y":0,"z":-1,"x":1})"));
}

TEST(AngleFilter, FirstSamplePassesThroughAndSpeedRaisesTheCutoffOfTheSameStep) {
  math::AngleFilter filter;
  // With beta at 1, each rad/s of estimated speed adds 1 Hz to the cut-off.
  filter.beta = 1;
  EXPECT_EQ(filter.filter(0, 10), 0);
  // Step of 1 rad in 0.5 s: the speed estimate becomes 1.517 rad/s first, so the cut-off of
  // this step is 0.55 + 1.517 Hz and the value 0.8666; with the old speed (0) it would be 0.633.
  EXPECT_NEAR(filter.filter(1, 10.5), 0.8665593319869234, 1e-12);
  // The raw speed is 1 / 0.5 = 2 rad/s, and smoothing it by π / (1 + π) = 0.7585, the factor of a
  // 1 Hz cut-off over 0.5 s, leaves 1.517. The value uses the same formula at 2.067 Hz: 2π · 2.067
  // · 0.5 = 6.494, and 6.494 / 7.494 = 0.8666.
  EXPECT_NEAR(filter.derivative, 1.5170939859895523, 1e-12);

  // A reset forgets the samples but keeps the tuning, so the next value passes through unsmoothed
  // again.
  filter.reset();
  EXPECT_EQ(filter.derivative, 0);
  EXPECT_EQ(filter.beta, 1);
  EXPECT_EQ(filter.filter(3, 11), 3);
}

TEST(AngleFilter, CrossingHalfATurnFollowsTheShorterArcWithoutWrapping) {
  math::AngleFilter filter;
  filter.filter(radians(179), 0);
  const double next = filter.filter(radians(-179), 0.0625);
  // A 2° step, smoothed: the value moves a little past 179° toward 181°, not toward -179°.
  EXPECT_GT(next, radians(179));
  EXPECT_LT(next, radians(181));
  double value = next;
  // About 12 s of the same input let the filter settle. It ends at 181° although the input says
  // -179°, so a filtered angle may lie outside ±180°.
  for (int k = 2; k < 200; ++k) value = filter.filter(radians(-179), k * 0.0625);
  EXPECT_NEAR(value, radians(181), 1e-6);
}

// Fields other than time and gravity keep their defaults; tests that need motion, attitude or an
// earbud set them on the returned sample.
HeadSample still_sample(double time, Vec3 gravity) {
  HeadSample s;
  s.time = time;
  s.gravity = gravity;
  return s;
}

TEST(PoseEstimator, AnglesAreSignedTowardForwardAndRight) {
  struct Case {
    const char* name;
    Vec3 gravity;
    double pitch, roll;
  };
  const double s10 = std::sin(radians(10));
  const double c10 = std::cos(radians(10));
  const Case cases[] = {
      {"level", {0, 0, -1}, 0, 0},
      {"forward 10", {0, s10, -c10}, 10, 0},
      {"back 10", {0, -s10, -c10}, -10, 0},
      {"right 10", {s10, 0, -c10}, 0, 10},
      {"left 10, not unit", {-2 * s10, 0, -2 * c10}, 0, -10},
  };
  for (const Case& c : cases) {
    // A new estimator per case makes every sample a first one, which the filters pass through, so
    // the angles can be compared without smoothing.
    math::PoseEstimator estimator;
    estimator.frame = math::GravityFrame::capture({0, 0, -1});
    const auto pose = estimator.process(still_sample(100, c.gravity));
    EXPECT_NEAR(pose.pitch, c.pitch, 1e-9) << c.name;
    EXPECT_NEAR(pose.roll, c.roll, 1e-9) << c.name;
  }
}

TEST(PoseEstimator, AnglesAreMeasuredFromTheCurrentFrame) {
  // The owner replaces the frame (a new calibration, a stored frame): the next sample is
  // measured from the new one. This stored frame keeps the sensor's axes but remembers gravity
  // 10° forward of them, so an upright head reads 10° back.
  math::PoseEstimator estimator;
  estimator.frame = math::GravityFrame::capture({0, 0, -1});
  EXPECT_NEAR(estimator.process(still_sample(1, {0, 0, -1})).pitch, 0, 1e-9);
  estimator.frame = math::GravityFrame{
      {0, std::sin(radians(10)), -std::cos(radians(10))}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  // Without this the filters would still remember 0° and the next sample would land somewhere
  // between 0° and -10°.
  estimator.reset_filters();
  EXPECT_NEAR(estimator.process(still_sample(1.0625, {0, 0, -1})).pitch, -10, 1e-9);
  estimator.frame.reset();
  EXPECT_EQ(estimator.process(still_sample(1.125, {0, 0, -1})).quality, 0.7);
}

TEST(PoseEstimator, QualityFollowsRateRotationAccelerationAndFrame) {
  struct Case {
    const char* name;
    double interval;
    Vec3 rotation;
    Vec3 acceleration;
    bool frame;
    double quality;
  };
  // The factors multiply: a low rate gives 0.4, rotation above 6 gives 0.3, strong acceleration
  // 0.4 and a missing frame 0.7. All of the first three together leave 0.4 · 0.3 · 0.4 = 0.048.
  const Case cases[] = {
      {"16 per second", 0.0625, {}, {}, true, 1.0},
      {"5 per second", 0.2, {}, {}, true, 0.4},
      {"fast turn", 0.0625, {0, 0, 6.5}, {}, true, 0.3},
      {"rotation exactly 6", 0.0625, {0, 0, 6}, {}, true, 1.0},
      {"strong acceleration", 0.0625, {}, {0.3, 0.4, 0}, true, 0.4},
      {"slow, turning and shaken", 0.2, {7, 0, 0}, {0.5, 0, 0}, true, 0.4 * 0.3 * 0.4},
      {"no frame", 0.0625, {}, {}, false, 0.7},
      {"no frame, slow", 0.2, {}, {}, false, 0.4 * 0.7},
  };
  for (const Case& c : cases) {
    math::PoseEstimator estimator;
    if (c.frame) estimator.frame = math::GravityFrame::capture({0, 0, -1});
    math::Pose pose;
    // Only the pose of the last sample is checked, after a long run of equal intervals for the
    // rate to be judged from.
    for (int k = 0; k < 40; ++k) {
      HeadSample s = still_sample(500 + k * c.interval, {0.3, 0.2, -0.9});
      s.rotation_rate = c.rotation;
      s.user_acceleration = c.acceleration;
      pose = estimator.process(s);
    }
    EXPECT_DOUBLE_EQ(pose.quality, c.quality) << c.name;
    EXPECT_DOUBLE_EQ(pose.rotation, math::length(c.rotation)) << c.name;
    EXPECT_DOUBLE_EQ(pose.acceleration, math::length(c.acceleration)) << c.name;
    // Gravity is tilted in these samples, yet without a frame both angles are 0, so zero angles
    // alone do not mean an upright head.
    if (!c.frame) {
      EXPECT_EQ(pose.pitch, 0) << c.name;
      EXPECT_EQ(pose.roll, 0) << c.name;
    }
  }
}

TEST(PoseEstimator, OnlyASwitchBetweenKnownEarbudsTakesTheNewAttitude) {
  using L = SensorLocation;
  struct Case {
    const char* name;
    std::vector<L> locations;
    bool switched;
  };
  // A switch needs two neighbouring samples with different known earbuds. In the last case left
  // and right are separated by an unspecified sample, so neither step counts.
  const Case cases[] = {
      {"left to right", {L::left, L::right}, true},
      {"right to left", {L::right, L::right, L::left}, true},
      {"first sample", {L::right}, false},
      {"same earbud", {L::left, L::left}, false},
      {"to unspecified", {L::left, L::unspecified}, false},
      {"through unspecified", {L::left, L::unspecified, L::right}, false},
  };
  for (const Case& c : cases) {
    math::PoseEstimator estimator;
    for (std::size_t i = 0; i < c.locations.size(); ++i) {
      HeadSample s = still_sample(10 + double(i) / 16, {0, 0, -1});
      s.attitude = {0, 0, 2 * std::sin(0.3), 2 * std::cos(0.3)};  // length 2
      s.location = c.locations[i];
      estimator.process(s);
    }
    // This has to stop the test on failure, since the optional is dereferenced below.
    ASSERT_EQ(estimator.reference_attitude.has_value(), c.switched) << c.name;
    if (c.switched) {
      EXPECT_NEAR(estimator.reference_attitude->z, std::sin(0.3), 1e-15) << c.name;
      EXPECT_NEAR(estimator.reference_attitude->w, std::cos(0.3), 1e-15) << c.name;
    }
  }
  // A zero quaternion has no direction to normalise; the switch is still taken, and the reference
  // becomes a default Quaternion instead of NaN. Both samples also share one time, so a zero
  // interval does not prevent it.
  math::PoseEstimator estimator;
  for (SensorLocation l : {L::left, L::right}) {
    HeadSample s = still_sample(1, {0, 0, -1});
    s.attitude = {0, 0, 0, 0};
    s.location = l;
    estimator.process(s);
  }
  EXPECT_EQ(estimator.reference_attitude, Quaternion{});
}

}  // namespace
