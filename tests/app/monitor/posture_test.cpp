#include "kestrova_app/monitor/posture.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "kestrova_app/monitor/loop.hpp"
#include "kestrova_motion_trace/generator.hpp"
#include "support/fake_motion.hpp"
#include "support/monitor_fakes.hpp"

namespace monitor = kestrova_app::monitor;
namespace json = kestrova_core::json;
namespace listen = kestrova_core::listen;
namespace posture = kestrova_core::posture;
using kestrova_core::posture::motion::AuthorizationStatus;
using kestrova_test::FakeOutput;
using kestrova_test::installed_fake_motion;
using kestrova_test::monitor_env;
using kestrova_test::pending_lines;
using kestrova_test::set_output;

namespace {

const FakeOutput kAirPods{.uid = "A4-83-E7-12-34-56:output", .name = "AirPods Pro"};

long count(const std::vector<std::string>& jobs, std::string_view prefix) {
  return std::count_if(jobs.begin(), jobs.end(),
                       [&](const std::string& j) { return j.starts_with(prefix); });
}

std::string status() { return monitor::snapshot().posture["status"].get<std::string>(); }

// The monitor with the gate open and a motion trace that the headphones deliver in step with
// the simulated clock: every round, the samples of the second that passed.
struct Harness {
  kestrova_test::MonitorEnv& env = monitor_env();
  monitor::Sampler sampler{env.take_receiver()};
  std::vector<posture::HeadSample> trace;
  std::size_t next = 0;
  double sensor = 0;  // sensor time reached

  explicit Harness(std::string_view scenario = "upright") {
    env.host.gate = true;
    env.host.member_record = json::parse(R"({"id":"member-7"})").value();
    monitor::live_demand(false, std::nullopt, std::nullopt);
    trace = kestrova_motion_trace::generate(*kestrova_motion_trace::scenario(scenario, 3));
    sensor = trace.front().time;
  }
  // One simulated second; with `flowing` the headphones deliver that second's samples.
  void round(bool flowing) {
    sensor += 1.0;
    if (flowing) {
      while (next < trace.size() && trace[next].time < sensor) push(trace[next++]);
    } else {
      while (next < trace.size() && trace[next].time < sensor) ++next;
    }
    sampler.round();
    env.clock.advance(1.0);
  }
  void rounds(int n, bool flowing = true) {
    for (int i = 0; i < n; ++i) round(flowing);
  }
  static void push(const posture::HeadSample& s) {
    posture::motion::DeviceMotion m;
    m.timestamp = s.time;
    m.quaternion = s.attitude;
    m.gravity = s.gravity;
    m.user_acceleration = s.user_acceleration;
    m.rotation_rate = s.rotation_rate;
    m.sensor_location = std::int64_t(s.location);
    installed_fake_motion().push(m);
  }
  // The AirPods on, motion allowed and their upright frame stored, for 20 s of samples.
  void track() {
    installed_fake_motion().set_status(AuthorizationStatus::authorized);
    monitor::with_saved([](monitor::Saved& saved) {
      saved.frames[*kAirPods.uid] = posture::math::GravityFrame::capture({0, 0, -1});
    });
    set_output(kAirPods);
    rounds(20);
  }
  const monitor::PostureTracker& tracker() const { return sampler.period()->tracker; }
};

}  // namespace

TEST(PostureTracking, StatusBeforeMotionAccessDependsOnTheOutput) {
  struct Case {
    const char* label;
    FakeOutput output;
    AuthorizationStatus access;
    std::string status;
  };
  const Case cases[] = {
      {"AirPods, not asked", kAirPods, AuthorizationStatus::not_determined, "permission"},
      {"other Bluetooth, not asked",
       {.uid = "00-11-22-33-44-55:output", .name = "WH-1000XM4"},
       AuthorizationStatus::not_determined,
       "off"},
      {"AirPods, denied", kAirPods, AuthorizationStatus::denied, "off"},
      {"wired headphones, granted",
       {.uid = "usb-headset", .name = "USB Headset", .transport = listen::kTransportUsb},
       AuthorizationStatus::authorized,
       "off"},
  };
  for (const auto& c : cases) {
    Harness h;
    const int starts = installed_fake_motion().starts();
    installed_fake_motion().set_status(c.access);
    set_output(c.output);
    h.rounds(3);
    EXPECT_EQ(status(), c.status) << c.label;
    EXPECT_EQ(installed_fake_motion().starts(), starts) << c.label << ": no motion updates";
  }
}

TEST(PostureTracking, AllowedMotionWithoutAFrameAsksTheServiceOnce) {
  Harness h;
  set_output(kAirPods);
  h.rounds(2);
  EXPECT_EQ(status(), "permission");
  monitor::send_command(monitor::Msg::Allow);
  installed_fake_motion().set_status(AuthorizationStatus::authorized);
  h.rounds(1, false);  // Allow starts the updates; samples flow from the next second
  h.rounds(20);
  EXPECT_EQ(status(), "needsCalibration");
  const auto jobs = h.env.host.jobs();
  EXPECT_EQ(count(jobs, "calibrationList " + *kAirPods.uid), 1);
  EXPECT_EQ(count(jobs, "call /device/public/1.0/update {\"postureSupported\":true}"), 1);
  EXPECT_EQ(count(jobs, "call /headphone/public/1.0/upsert"), 1);
}

TEST(PostureTracking, ACalibrationStoresTheFrameAndQueuesItsUpload) {
  Harness h;
  installed_fake_motion().set_status(AuthorizationStatus::authorized);
  set_output(kAirPods);
  h.rounds(3);
  monitor::send_command(monitor::Msg::Calibrate);
  h.rounds(1);
  EXPECT_EQ(status(), "capturing");
  EXPECT_TRUE(monitor::snapshot().posture.contains("progress"));
  h.rounds(10);
  std::optional<json::Value> pending;
  std::size_t frames = 0;
  monitor::with_saved([&](monitor::Saved& saved) {
    pending = saved.frame_pending;
    frames = saved.frames.count(*kAirPods.uid);
  });
  EXPECT_EQ(frames, 1u);
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["airpods"]["model"], "AirPods Pro");
  EXPECT_EQ((*pending)["airpods"]["key"].get<std::string>().size(), 64u);
  EXPECT_EQ(count(h.env.host.jobs(), "calibrationSave"), 1);
  h.rounds(5);
  EXPECT_EQ(status(), "tracking");
  EXPECT_EQ(monitor::snapshot().posture["state"], "ok");
}

TEST(PostureTracking, SamplesStoppingFinishTheDeskAndQueueItsSegment) {
  Harness h;
  h.track();
  EXPECT_EQ(status(), "tracking");
  h.rounds(4, false);
  EXPECT_EQ(status(), "off");
  EXPECT_FALSE(h.tracker().desk);
  std::vector<json::Value> segments;
  for (const auto& line : pending_lines()) {
    if (line["type"] == "posture") segments.push_back(line);
  }
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.back()["session"], "free");
  h.rounds(3);
  EXPECT_EQ(status(), "tracking") << "a new desk from the stored frame";
}

// Headphones coming off end the segment under way: its line is queued in the same pass as the
// off event, before the upload that event asks for, so that it goes up with the event rather
// than wait for the next upload.
TEST(PostureTracking, TheSegmentTheHeadphonesEndedGoesUpWithTheirOffEvent) {
  Harness h;
  h.track();
  ASSERT_EQ(status(), "tracking");
  const std::size_t before = pending_lines().size();
  set_output(FakeOutput{.uid = "BuiltInSpeaker", .name = "MacBook Speakers", .transport = listen::kTransportBuiltIn});
  h.rounds(1);
  const auto lines = pending_lines();
  ASSERT_GT(lines.size(), before + 1);
  EXPECT_EQ(lines.back()["type"], "posture") << json::dump(lines.back());
  const auto jobs = h.env.host.jobs();
  const auto forced =
      std::find_if(jobs.rbegin(), jobs.rend(), [](const std::string& job) { return job.starts_with("upload force"); });
  ASSERT_NE(forced, jobs.rend());
  EXPECT_EQ(*forced, "upload force after " + std::to_string(lines.size()) + " lines");
}

TEST(PostureTracking, SupportIsDecidedThirteenSecondsAfterMotionStartsWithAccess) {
  Harness h;
  set_output(kAirPods);
  h.rounds(20, false);  // headphones present, access not asked: nothing is decided
  EXPECT_EQ(count(h.env.host.jobs(), "call /device/public/1.0/update {\"postureSupported\""), 0);
  installed_fake_motion().set_status(AuthorizationStatus::authorized);
  h.rounds(13, false);
  EXPECT_EQ(count(h.env.host.jobs(), "call /device/public/1.0/update {\"postureSupported\""), 0);
  h.rounds(1, false);
  EXPECT_EQ(count(h.env.host.jobs(), "call /device/public/1.0/update {\"postureSupported\":false}"), 1);
  h.rounds(3);
  EXPECT_EQ(count(h.env.host.jobs(), "call /device/public/1.0/update {\"postureSupported\":true}"), 1);
}

TEST(PostureTracking, SegmentLines) {
  monitor_env();  // the clock's wall time is 2025-12-06T05:46:40Z
  struct Case {
    posture::Segment segment;
    std::string line;
  };
  const Case cases[] = {
      {{.score = 87.5, .started = 1'700'000'000'123, .duration = 12.25, .state = posture::SegmentState::slump},
       R"({"durationSec":12.3,"score":88,"session":"free","state":"slump","ts":"2023-11-14T22:13:20.123Z","type":"posture"})"},
      {{.score = std::nullopt, .started = 1'700'000'000'000, .duration = 0.04, .state = posture::SegmentState::unmeasurable},
       R"({"durationSec":0.0,"session":"free","state":"unmeasurable","ts":"2023-11-14T22:13:20Z","type":"posture"})"},
      {{.score = 100.4, .started = INT64_MIN, .duration = 1, .state = posture::SegmentState::ok},
       R"({"durationSec":1.0,"score":100,"session":"free","state":"ok","ts":"2025-12-06T05:46:40Z","type":"posture"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(monitor::posture_event(c.segment)), c.line);
  }
}
