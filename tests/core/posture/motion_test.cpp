/*
 * Checks the path of a head-motion update from the device service to the channel its consumer
 * reads. The MotionHandler tests call the conversion directly: head_sample turns a DeviceMotion
 * into a HeadSample or refuses it, and handle_update sends on only what was converted. The Motion
 * tests put a Motion over a FakeMotionService, whose push plays the device and whose counters show
 * starts, stops and handlers still registered. A stream opens on start and closes on stop or when
 * the Motion goes away, and is stopped just once in either case.
 */
#include "kestrova_core/posture/motion.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kestrova_core/panic.hpp"
#include "support/fake_motion.hpp"

using namespace kestrova_core::posture;
using namespace kestrova_core::posture::motion;
using kestrova_core::channel;
using kestrova_test::FakeMotionService;

namespace {

// The quaternion has length 2 on purpose: a sample made from it has w = 2 / 2 = 1, so a test that
// expects the identity also shows that the attitude was scaled to unit length.
DeviceMotion update(double time, std::int64_t location = 0) {
  DeviceMotion u;
  u.timestamp = time;
  u.quaternion = {0, 0, 0, 2};
  u.gravity = {0, -0.5, -0.8};
  u.user_acceleration = {0.01, 0.02, 0.03};
  u.rotation_rate = {0.1, 0.2, 0.3};
  u.sensor_location = location;
  return u;
}

}  // namespace

TEST(MotionHandler, MapsAnUpdateToAHeadSample) {
  auto sample = head_sample(update(12.5, 2));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->time, 12.5);
  EXPECT_EQ(sample->attitude, (Quaternion{0, 0, 0, 1}));
  EXPECT_EQ(sample->gravity, (Vec3{0, -0.5, -0.8}));
  EXPECT_EQ(sample->user_acceleration, (Vec3{0.01, 0.02, 0.03}));
  EXPECT_EQ(sample->rotation_rate, (Vec3{0.1, 0.2, 0.3}));
  EXPECT_EQ(sample->location, SensorLocation::right);
}

TEST(MotionHandler, NormalisesTheAttitude) {
  struct Case {
    Quaternion raw;
    Quaternion expected;
  };
  // Length decides the result. (0, 3, 0, 4) has length 5 and becomes (0, 0.6, 0, 0.8). A length of
  // 0 or 1e-19 is too short to give a direction and falls back to the identity, while 2e-18 is
  // still scaled up to a unit quaternion, so the cut-off lies between the last two.
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 1}},
      {{1e-19, 0, 0, 0}, {0, 0, 0, 1}},
      {{0, 3, 0, 4}, {0, 0.6, 0, 0.8}},
      {{2e-18, 0, 0, 0}, {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto u = update(1);
    u.quaternion = c.raw;
    auto sample = head_sample(u);
    ASSERT_TRUE(sample);
    EXPECT_NEAR(sample->attitude.x, c.expected.x, 1e-15);
    EXPECT_NEAR(sample->attitude.y, c.expected.y, 1e-15);
    EXPECT_NEAR(sample->attitude.z, c.expected.z, 1e-15);
    EXPECT_NEAR(sample->attitude.w, c.expected.w, 1e-15);
  }
}

TEST(MotionHandler, MapsTheSensorLocation) {
  // Codes outside 0 to 2, negative ones included, become unspecified rather than making
  // head_sample refuse the update.
  const std::pair<std::int64_t, SensorLocation> cases[] = {
      {0, SensorLocation::unspecified}, {1, SensorLocation::left}, {2, SensorLocation::right},
      {3, SensorLocation::unspecified}, {-1, SensorLocation::unspecified},
  };
  for (const auto& [code, location] : cases) EXPECT_EQ(head_sample(update(1, code))->location, location) << code;
}

TEST(MotionHandler, DropsUpdatesWithNonFiniteFields) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Six copies of a good update, each then spoiled in a single field, so a refusal can be put down
  // to that field alone.
  std::vector<DeviceMotion> bad(6, update(1));
  bad[0].timestamp = nan;
  bad[1].quaternion.z = inf;
  bad[2].gravity.y = nan;
  bad[3].user_acceleration.x = -inf;
  bad[4].rotation_rate.z = nan;
  bad[5].quaternion.w = nan;
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(head_sample(bad[i])) << i;

  auto [sender, receiver] = channel<HeadSample>();
  // A refused update and a null pointer both leave the channel empty, and neither stops the good
  // update after them from being delivered.
  handle_update(&bad[2], sender);
  handle_update(nullptr, sender);
  EXPECT_FALSE(receiver.try_receive());
  const auto good = update(2);
  handle_update(&good, sender);
  EXPECT_EQ(receiver.try_receive()->time, 2);
}

TEST(Motion, DeliversSamplesUntilStopped) {
  FakeMotionService service;
  Motion motion(service);
  EXPECT_FALSE(motion.running());
  auto [sender, receiver] = channel<HeadSample>();
  motion.start(std::move(sender));
  EXPECT_TRUE(motion.running());
  service.push(update(1));
  // An error between two updates neither ends the stream nor puts anything in the channel: the
  // samples with times 1 and 2 arrive back to back.
  service.push_error();
  service.push(update(2));
  EXPECT_EQ(receiver.try_receive()->time, 1);
  EXPECT_EQ(receiver.try_receive()->time, 2);
  EXPECT_FALSE(receiver.try_receive());

  motion.stop();
  EXPECT_FALSE(motion.running());
  EXPECT_EQ(service.stops(), 1);
  EXPECT_EQ(service.running_handlers(), 0);
  service.push(update(3));
  EXPECT_FALSE(receiver.try_receive());
  // Stopping again must not reach the service, so its count stays at 1.
  motion.stop();
  EXPECT_EQ(service.stops(), 1);
}

TEST(Motion, StartingTwiceSendsEachSampleOnce) {
  FakeMotionService service;
  Motion motion(service);
  auto [first, first_receiver] = channel<HeadSample>();
  auto [second, second_receiver] = channel<HeadSample>();
  motion.start(std::move(first));
  // A start while running is ignored as a whole: the service is not started again, and the first
  // sender stays in use instead of being replaced by the second.
  motion.start(std::move(second));
  EXPECT_EQ(service.starts(), 1);
  service.push(update(1));
  EXPECT_EQ(first_receiver.try_receive()->time, 1);
  EXPECT_FALSE(first_receiver.try_receive());
  EXPECT_FALSE(second_receiver.try_receive());
}

TEST(Motion, AStartAfterAStopBeginsANewStream) {
  FakeMotionService service;
  Motion motion(service);
  auto [first, first_receiver] = channel<HeadSample>();
  motion.start(std::move(first));
  motion.stop();
  auto [second, second_receiver] = channel<HeadSample>();
  motion.start(std::move(second));
  service.push(update(5));
  EXPECT_FALSE(first_receiver.try_receive());
  EXPECT_EQ(second_receiver.try_receive()->time, 5);
  EXPECT_EQ(service.starts(), 2);
}

TEST(Motion, UpdatesAfterTheReceiverIsGoneAreDiscarded) {
  FakeMotionService service;
  Motion motion(service);
  {
    // The receiver dies at the end of this block while the Motion still holds the sender. Later
    // pushes then have nowhere to go, but they must not fail or end the stream.
    auto [sender, receiver] = channel<HeadSample>();
    motion.start(std::move(sender));
  }
  service.push(update(1));
  service.push(update(2));
  EXPECT_TRUE(motion.running());
  EXPECT_EQ(service.running_handlers(), 1);
}

TEST(Motion, GoingAwayStopsUpdates) {
  FakeMotionService service;
  auto [sender, receiver] = channel<HeadSample>();
  {
    Motion motion(service);
    motion.start(std::move(sender));
    // The move hands over the running stream. Both objects are destroyed at the end of the block,
    // so a stop count of 1 shows that the moved-from one no longer stops anything.
    Motion moved = std::move(motion);
    EXPECT_TRUE(moved.running());
    EXPECT_FALSE(motion.running());
  }
  EXPECT_EQ(service.stops(), 1);
  EXPECT_EQ(service.running_handlers(), 0);
}

TEST(Motion, AServiceThatCannotMakeAManagerIsAProgrammingError) {
  FakeMotionService service;
  service.refuse_next_manager();
  EXPECT_THROW(Motion{service}, kestrova_core::Panic);
}

TEST(Motion, AuthorisationIsAskedOfTheInstalledService) {
  auto& fake = kestrova_test::installed_fake_motion();
  EXPECT_EQ(&service(), &fake);
  // The value 7 has no name in this list and must still come through unchanged, so a status is
  // passed on rather than mapped to a known one.
  for (auto status : {AuthorizationStatus::not_determined, AuthorizationStatus::denied,
                      AuthorizationStatus::authorized, AuthorizationStatus{7}}) {
    fake.set_status(status);
    EXPECT_EQ(Motion::authorization_status(), status);
  }
  FakeMotionService other;
  // Once a service is installed, another is refused and the first stays in place.
  EXPECT_FALSE(install_service(other));
  EXPECT_EQ(&service(), &fake);
}
