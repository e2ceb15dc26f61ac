/*
 * Runs the sampling loop round by round against fake outputs and a fake clock, and checks what
 * each pass leaves behind. A pass can queue lines in the outbox, hand jobs to the host, change the
 * saved dose and curves, and publish a snapshot; the helpers read the outbox by type and count
 * jobs by their first words. A period opens only while the host's gate is open, so `Harness` opens
 * it, and tests that need it closed shut it before their first round. Outputs are changed between
 * rounds and noticed by the next one.
 */
#include "kestrova_app/monitor/loop.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova_core/listen/headphone_key.hpp"
#include "support/monitor_fakes.hpp"

namespace monitor = kestrova_app::monitor;
namespace json = kestrova_core::json;
namespace listen = kestrova_core::listen;
using kestrova_test::FakeOutput;
using kestrova_test::monitor_env;
using kestrova_test::pending_lines;
using kestrova_test::set_output;
using ::testing::ElementsAre;

namespace {

const FakeOutput kAirPods{.uid = "A4-83-E7-12-34-56:output", .name = "AirPods Pro"};
// The built-in transport is what makes this a speaker and not headphones. The other two outputs
// leave it at the default.
const FakeOutput kSpeaker{.uid = "BuiltInSpeaker",
                          .name = "MacBook Speakers",
                          .transport = listen::kTransportBuiltIn};
const FakeOutput kSony{.uid = "00-11-22-33-44-55:output", .name = "WH-1000XM4"};

// The outbox lines of one type, or the event names of the "event" lines.
std::vector<std::string> events() {
  std::vector<std::string> out;
  for (const auto& line : pending_lines()) {
    if (line["type"] == "event") out.push_back(line["event"].get<std::string>());
  }
  return out;
}

std::vector<json::Value> lines_of(std::string_view type) {
  std::vector<json::Value> out;
  for (const auto& line : pending_lines()) {
    if (line["type"] == type) out.push_back(line);
  }
  return out;
}

// Matches beginnings, so "upload" also counts "upload force", while "upload force" counts only the
// forced ones.
long count(const std::vector<std::string>& jobs, std::string_view prefix) {
  return std::count_if(jobs.begin(), jobs.end(),
                       [&](const std::string& j) { return j.starts_with(prefix); });
}

// A sampler with the gate open, the test running its rounds one simulated second apart.
struct Harness {
  kestrova_test::MonitorEnv& env = monitor_env();
  monitor::Sampler sampler{env.take_receiver()};

  Harness() {
    env.host.gate = true;
    // Live reports are covered elsewhere; keep them out of the way here.
    monitor::live_demand(false, std::nullopt, std::nullopt);
  }
  // The clock moves after each round, so `step` is the wait before the next round, not the one
  // before this round.
  void rounds(int n, double step = 1.0) {
    for (int i = 0; i < n; ++i) {
      sampler.round();
      env.clock.advance(step);
    }
  }
};

}  // namespace

TEST(SamplingLoop, AClosedGateOpensNoPeriod) {
  Harness h;
  h.env.host.gate = false;
  set_output(kAirPods);
  // Three rounds with headphones present, so only the closed gate can keep the lines and jobs
  // away.
  h.rounds(3);
  EXPECT_FALSE(h.sampler.period());
  EXPECT_TRUE(pending_lines().empty());
  EXPECT_TRUE(h.env.host.jobs().empty());
  EXPECT_FALSE(monitor::snapshot().active);
}

TEST(SamplingLoop, OpeningWithHeadphonesQueuesTheOnEventAndSwitchesCurves) {
  Harness h;
  set_output(kAirPods);
  // A single round is enough: the pass that opens the period also sees the headphones, queues the
  // event and publishes the level.
  h.rounds(1);
  EXPECT_THAT(events(), ElementsAre("headphones_on"));
  const auto jobs = h.env.host.jobs();
  EXPECT_EQ(count(jobs, "upload force"), 1);
  EXPECT_EQ(count(jobs, "call /device/public/1.0/update {\"airpodsModel\":\"AirPods Pro\"}"), 1);
  EXPECT_EQ(count(jobs, "call /headphone/public/1.0/upsert"), 0) << "no upsert when a period opens";
  const auto live = monitor::snapshot();
  EXPECT_TRUE(live.active);
  EXPECT_EQ(live.heard.model, "AirPods Pro");
  // ASSERT, because the next lines read through `level`, which is empty when nothing is heard.
  ASSERT_TRUE(live.level);
  EXPECT_NEAR(live.level->db, 96 - 20, 1e-9);  // "Pro" at volume step 8
  EXPECT_EQ(live.level->high - live.level->db, 6);
  EXPECT_GE(h.env.host.emits(), 1);
}

TEST(SamplingLoop, OutputChangesQueueOffAndOnEvents) {
  struct Case {
    const char* label;
    FakeOutput first;
    std::optional<FakeOutput> second;
    std::vector<std::string> events;
    // Counts passes that queued events, not events. Going from one pair of headphones to another
    // gives three events but two uploads: one for the opening pass, one for the pass with the off
    // and on together.
    int forced_uploads;
  };
  FakeOutput renamed = kAirPods;
  // Only the name differs. The uid decides whether the output has changed, so a rename queues
  // nothing.
  renamed.name = "AirPods Pro (2)";
  const Case cases[] = {
      {"headphones to speaker", kAirPods, kSpeaker, {"headphones_on", "headphones_off"}, 2},
      // The off and on events of one pass go up together.
      {"headphones to headphones", kAirPods, kSony, {"headphones_on", "headphones_off", "headphones_on"}, 2},
      {"speaker to headphones", kSpeaker, kAirPods, {"headphones_on"}, 1},
      {"headphones to no device", kAirPods, std::nullopt, {"headphones_on", "headphones_off"}, 2},
      {"same uid, new name", kAirPods, renamed, {"headphones_on"}, 1},
  };
  for (const auto& c : cases) {
    Harness h;
    set_output(c.first);
    // The second round sees the same output again and must queue nothing more. The same holds
    // after the change.
    h.rounds(2);
    set_output(c.second);
    h.rounds(2);
    EXPECT_EQ(events(), c.events) << c.label;
    EXPECT_EQ(count(h.env.host.jobs(), "upload force"), c.forced_uploads) << c.label;
  }
}

TEST(SamplingLoop, TheOffEventCarriesTheHeadphonesThatLeft) {
  Harness h;
  set_output(kAirPods);
  h.rounds(1);
  set_output(kSpeaker);
  h.rounds(1);
  const auto lines = lines_of("event");
  ASSERT_EQ(lines.size(), 2u);
  // By this round the current output is the speaker, so the model and route must come from what
  // was remembered about the headphones that left.
  EXPECT_EQ(lines[1]["data"], json::parse(R"({"model":"AirPods Pro","route":"airpods"})").value());
  // A change to other headphones with a uid is upserted; the speaker is not.
  EXPECT_EQ(count(h.env.host.jobs(), "call /headphone/public/1.0/upsert"), 0);
  set_output(kSony);
  h.rounds(1);
  const std::string key = listen::headphone_key(*kSony.uid);
  // The expected name is empty although the output is called "WH-1000XM4", and the key is worked
  // out from the uid alone.
  EXPECT_EQ(count(h.env.host.jobs(), "call /headphone/public/1.0/upsert {\"key\":\"" + key +
                                         "\",\"name\":\"\",\"wired\":false}"),
            1);
}

TEST(SamplingLoop, ListeningWindowsGoIntoTheDoseEveryThirtySeconds) {
  Harness h;
  set_output(kAirPods);
  h.rounds(65);
  const auto volume = lines_of("volume");
  // Rounds run at seconds 0 to 64, so windows close at 30 and 60. The 4 s after that are still
  // open and not yet queued.
  ASSERT_EQ(volume.size(), 2u);
  EXPECT_EQ(volume[0]["durationSec"], 30.0);
  EXPECT_EQ(volume[0]["dbEst"], 76.0);
  std::size_t hours = 0;
  monitor::with_saved([&](monitor::Saved& saved) { hours = saved.dose.hours.size(); });
  // Both windows fall within the same hour and add to one entry.
  EXPECT_EQ(hours, 1u);
}

TEST(SamplingLoop, ShortListeningIsDiscardedAndLongPassesCountFiveSeconds) {
  {
    Harness h;
    set_output(kAirPods);
    h.rounds(4);
    FakeOutput paused = kAirPods;
    paused.running = false;
    // The round that sees the pause comes 4 s after the first one, so the window it closes holds 4
    // s. The block below shows 7 s being kept.
    set_output(paused);
    h.rounds(3);
    EXPECT_TRUE(lines_of("volume").empty()) << "4 s of listening is not kept";
  }
  {
    Harness h;
    set_output(kAirPods);
    // The rounds fall at seconds 0, 1, 13 and 14. Each adds the time since the one before, but
    // never more than 5 s: 1, then 5 in place of 12, then 1, which makes the 7 expected below.
    h.rounds(1);          // 1 s
    h.rounds(1, 12.0);    // the next pass comes 12 s later: counts 5 s
    h.rounds(1);          // +5 s (the delayed pass itself)
    FakeOutput muted = kAirPods;
    // Muting ends listening just as a pause does, so the next round closes the window and queues
    // it.
    muted.muted = true;
    set_output(muted);
    h.rounds(1);
    const auto volume = lines_of("volume");
    ASSERT_EQ(volume.size(), 1u);
    EXPECT_EQ(volume[0]["durationSec"], 7.0);
  }
}

TEST(SamplingLoop, PeriodicUploadAfterThreeHundredWholeSeconds) {
  Harness h;
  // A speaker queues no events and so forces no uploads, which leaves the periodic one alone in
  // the job list.
  set_output(kSpeaker);
  h.sampler.round();  // opens the period at uptime 1000
  // Brings the uptime to 1299.999. At 299.999 s into the period nothing may go up; the next
  // thousandth completes the 300 s.
  h.env.clock.advance(299.999);
  h.sampler.round();
  EXPECT_EQ(count(h.env.host.jobs(), "upload"), 0);
  h.env.clock.advance(0.001);
  h.sampler.round();
  EXPECT_EQ(h.env.host.jobs(), std::vector<std::string>{"upload"});
}

TEST(SamplingLoop, StopAndAClosedGateCloseThePeriodWithoutAnOffEvent) {
  // Both ways shut the gate; the first also has a Stop waiting when the round runs. They must end
  // alike: window saved, snapshot cleared, no "headphones_off", since the headphones have not
  // left.
  for (bool by_stop : {true, false}) {
    Harness h;
    set_output(kAirPods);
    h.rounds(10);
    if (by_stop) {
      monitor::send_command(monitor::Msg::Stop);
      h.env.host.gate = false;
    } else {
      h.env.host.gate = false;
    }
    h.rounds(1);
    EXPECT_FALSE(h.sampler.period());
    EXPECT_THAT(events(), ElementsAre("headphones_on"));
    EXPECT_EQ(lines_of("volume").size(), 1u) << "the open window of 10 s is kept";
    const auto live = monitor::snapshot();
    EXPECT_FALSE(live.active);
    EXPECT_FALSE(live.level);
    EXPECT_TRUE(live.posture.is_null());
  }
}

TEST(SamplingLoop, OffsetsComeFromTheHintsOrAPriorIsAskedOncePerPeriod) {
  const std::string key = listen::headphone_key(*kAirPods.uid);
  struct Case {
    const char* label;
    std::optional<monitor::Hints> hints;
    std::optional<double> offset;  // seeded offset, none when unseeded
    // How often a prior is asked for over three rounds. A 1 shows that it is not asked again in
    // each round.
    long priors;
  };
  // A listed offset is used only when the model matches as well as the key, and is held to 20 at
  // most, so 42.0 becomes 20.0. A registration offset serves when the list is empty. Hints that do
  // not fit lead to asking for a prior, while having no hints at all asks nothing.
  const Case cases[] = {
      {"headphone list", monitor::Hints{{{key, {"AirPods Pro", 3.5}}}, std::nullopt}, 3.5, 0},
      {"clamped", monitor::Hints{{{key, {"AirPods Pro", 42.0}}}, std::nullopt}, 20.0, 0},
      {"registration", monitor::Hints{{}, monitor::RegisterCalibration{"AirPods Pro", -2}}, -2.0, 0},
      {"other model listed", monitor::Hints{{{key, {"AirPods Max", 3.5}}}, std::nullopt}, std::nullopt, 1},
      {"no hints", std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Harness h;
    // Set before the first round, because the estimator is made when the period opens.
    monitor::set_hints(c.hints);
    set_output(kAirPods);
    h.rounds(3);
    std::optional<listen::Estimator> current;
    // Copies the estimator out, so the checks below run on a copy outside the callback.
    monitor::with_saved([&](monitor::Saved& saved) { current = saved.curves.current; });
    ASSERT_TRUE(current) << c.label;
    EXPECT_EQ(current->seeded, c.offset.has_value()) << c.label;
    if (c.offset) {
      EXPECT_EQ(current->offset, *c.offset) << c.label;
    }
    EXPECT_EQ(count(h.env.host.jobs(), "prior AirPods Pro"), c.priors) << c.label;
  }
}

TEST(SamplingLoop, CommandsWaitForTheGateAndArriveInOrder) {
  Harness h;
  h.env.host.gate = false;
  set_output(kSpeaker);
  // Sent while the gate is closed. The two rounds that follow must neither open a period for it
  // nor lose it.
  monitor::send_command(monitor::Msg::Calibrate);
  h.rounds(2);
  EXPECT_FALSE(h.sampler.period());
  h.env.host.gate = true;
  // One round does it all: it opens the period, takes the waiting command and runs the posture
  // step, which ends with the status "off".
  h.rounds(1);
  ASSERT_TRUE(h.sampler.period());
  // The calibration desk was made, then dropped by the posture step: the speaker gives no motion.
  EXPECT_FALSE(h.sampler.period()->tracker.desk);
  EXPECT_EQ(monitor::snapshot().posture, json::parse(R"({"status":"off"})").value());
}
