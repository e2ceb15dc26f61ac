/*
 * Checks when live reports are sent, what they contain and how a demand from the service changes
 * their pace. `live_due`, `live_body` and `parse_rfc3339` are called directly with made-up input;
 * the other tests drive a real `Sampler` through `Harness::run`. The fake clock moves only between
 * rounds, and the fake host records each report and answers it through `env.host.answer`. The
 * demand and the snapshot are state of the `monitor` namespace, not of the sampler, so the tests
 * set output and demand after building the harness and before running rounds.
 */
#include "kestrova_app/monitor/live.hpp"

#include <gtest/gtest.h>

#include "support/monitor_fakes.hpp"

namespace monitor = kestrova_app::monitor;
namespace json = kestrova_core::json;
namespace listen = kestrova_core::listen;
using kestrova_app::engine::EngineError;
using kestrova_core::TimeStamp;
using kestrova_test::FakeOutput;
using kestrova_test::monitor_env;
using kestrova_test::set_output;
using FakeMonitorReply = kestrova_test::FakeMonitorHost::Reply;

namespace {

// Fields left out keep the defaults of `FakeOutput`, which these tests rely on to mean headphones
// that are playing.
const FakeOutput kAirPods{.uid = "A4-83-E7-12-34-56:output", .name = "AirPods Pro"};

struct Harness {
  // Must stay above `sampler`: members are initialised in the order they are declared, and the
  // sampler takes its receiver from `env`.
  kestrova_test::MonitorEnv& env = monitor_env();
  monitor::Sampler sampler{env.take_receiver()};

  Harness() { env.host.gate = true; }
  // Rounds one second apart; answers the uptimes (relative to the first) at which reports
  // were sent.
  std::vector<int> run(int seconds) {
    std::vector<int> sent;
    for (int i = 0; i < seconds; ++i) {
      sampler.round();
      const auto& period = sampler.period();
      // The clock stands still during a round, so a `sent_at` equal to the current uptime means
      // the report went out in this very round. An older report has a smaller value.
      if (period && period->last_report && period->last_report->sent_at == env.clock.uptime()) {
        sent.push_back(i);
        ++reports_;
        // Each report finishes before the next round, as it would within a second.
        EXPECT_TRUE(env.host.wait_reports_done(reports_));
      }
      // Round i therefore runs i seconds after the call began. A second call of `run` goes on with
      // the same clock and period but counts from 0 again.
      env.clock.advance(1.0);
    }
    return sent;
  }
  // Kept across calls of `run`, because `wait_reports_done` is given the total for the harness and
  // not the number from the latest run.
  std::size_t reports_ = 0;
};

// Leaving out `code` means no posture is known, which counts as a change when the last report had
// one.
monitor::LiveValues values(bool connected, bool listening, double db,
                           std::optional<kestrova_core::posture::SegmentState> code = {}) {
  monitor::LiveValues v;
  v.connected = connected;
  v.listening = listening;
  v.estimate = monitor::Level{db, db - 6, db + 6};
  v.posture_code = code;
  return v;
}

}  // namespace

TEST(LiveReports, IntervalsFollowChangesAndTheDemand) {
  using kestrova_core::posture::SegmentState;
  // The state each case is compared with: 70 dB, posture ok, sent at uptime 100.
  const monitor::LastReport last{.listening = true, .db = 70.0, .connected = true,
                                 .posture_code = SegmentState::ok, .sent_at = 100};
  const monitor::LiveDemand none;
  // The deadline of 200 lies beyond the scan's end at 140, so this demand runs throughout.
  const monitor::LiveDemand fast{.deadline = 200, .seen = true, .generation = 1};
  const monitor::LiveDemand ended{.deadline = std::nullopt, .seen = true, .generation = 1};
  // Runs out at 103, during the scan. The case using it has no change that would be due at 101,
  // and by 105, when an unchanged report would be due, the slow 30 s pace already applies.
  const monitor::LiveDemand passed{.deadline = 103, .seen = true, .generation = 1};
  struct Case {
    const char* label;
    std::optional<monitor::LastReport> last;
    monitor::LiveValues now;
    monitor::LiveDemand demand;
    double first_due;  // seconds after the last report
  };
  // Without a demand or with one running, a change is due after 1 s and an unchanged state after 5
  // s; a level counts as changed from a full 1.0 dB, so 70.9 waits and 71.0 does not. Once a
  // demand has ended, even a jump to 75 dB waits the full 30 s.
  const Case cases[] = {
      {"level moved 0.9 dB", last, values(true, true, 70.9, SegmentState::ok), none, 5},
      {"level moved 1.0 dB", last, values(true, true, 71.0, SegmentState::ok), none, 1},
      {"listening stopped", last, values(true, false, 70, SegmentState::ok), none, 1},
      {"posture state changed", last, values(true, true, 70, SegmentState::slump), none, 1},
      {"posture gone", last, values(true, true, 70), none, 1},
      {"nothing changed", last, values(true, true, 70, SegmentState::ok), none, 5},
      {"demand running", last, values(true, true, 75, SegmentState::ok), fast, 1},
      {"demand ended", last, values(true, true, 75, SegmentState::ok), ended, 30},
      {"demand deadline passed", last, values(true, true, 70, SegmentState::ok), passed, 30},
      {"disconnected after a report", last, values(false, false, 70), none, 1},
  };
  for (const auto& c : cases) {
    std::optional<double> due;
    // Steps through time to find the first moment a report is due: one first due at t = 101 gives
    // 1. A case not due by 140 leaves `due` empty and fails the ASSERT.
    for (double t = 100; t <= 140 && !due; t += 0.5) {
      if (monitor::live_due(c.last, c.now, c.demand, t)) due = t - 100;
    }
    ASSERT_TRUE(due) << c.label;
    EXPECT_EQ(*due, c.first_due) << c.label;
  }
  // Whole seconds: 4.999 s after the last report is not 5.
  EXPECT_FALSE(monitor::live_due(last, values(true, true, 70, SegmentState::ok), none, 104.999));
  // A time before the last report, here 99 against 100, must not count as due even though the
  // level has changed.
  EXPECT_FALSE(monitor::live_due(last, values(true, true, 71, SegmentState::ok), none, 99));
  // Headphones that were never reported need no report that they are gone. The check at 200 below
  // covers the other end: once their leaving has been reported, nothing more is due however long
  // it lasts.
  EXPECT_FALSE(monitor::live_due(std::nullopt, values(false, false, 70), none, 100));
  monitor::LastReport gone = last;
  gone.connected = false;
  EXPECT_FALSE(monitor::live_due(gone, values(false, false, 70), none, 200));
}

TEST(LiveReports, BodiesRoundLevelsAndVolume) {
  Harness h;
  h.env.host.id = "dev-9";
  FakeOutput out = kAirPods;
  out.volume = 0.12345f;
  set_output(out);
  h.run(1);
  ASSERT_EQ(h.env.host.reports().size(), 1u);
  // Refers into the sampler's own period, so no round may run while `st` is in use.
  const monitor::SamplingState& st = *h.sampler.period();
  monitor::LiveValues v = monitor::live_values(st);
  // Replaces the computed estimate so the expected text does not depend on the volume curve.
  // Levels go to one decimal (70.04 to 70.0) and the volume to three (0.12345 to 0.123).
  v.estimate = monitor::Level{70.04, 64.04, 76.04};
  const json::Value body = monitor::live_body(st, v);
  EXPECT_EQ(json::dump(body),
            R"({"device":{"appState":"background","connected":true},"deviceId":"dev-9",)"
            R"("ts":"2025-12-06T05:46:41Z","volume":{"airpodsModel":"AirPods Pro","dbEst":70.0,)"
            R"("dbHigh":76.0,"dbLow":64.0,"route":"airpods","source":"estimate","volume":0.123}})");
  // Without listening the whole "volume" object is left out, not sent with empty values.
  v.listening = false;
  EXPECT_FALSE(monitor::live_body(st, v).contains("volume"));
}

TEST(LiveReports, PaceUntilAndAfterTheServiceDemands) {
  Harness h;
  set_output(kAirPods);
  EXPECT_EQ(h.run(12), (std::vector<int>{0, 5, 10})) << "every 5 s while no demand is known";

  // A reply that says no demand is active: one report every 30 s from then on.
  h.env.host.answer = [](const std::string&, const json::Value&) {
    return FakeMonitorReply(json::parse(R"({"demand":{"active":false}})").value());
  };
  // The last report was at second 10 and this run starts at 12, so the next is due at 15, which is
  // index 3. Its reply ends the demand, and the 30 s pace gives 33 and 63.
  EXPECT_EQ(h.run(70), (std::vector<int>{3, 33, 63}));
}

TEST(LiveReports, ARealtimeDemandGivesNinetySecondsOfFastPace) {
  Harness h;
  set_output(kAirPods);
  monitor::live_demand(false, std::nullopt, std::nullopt);
  // Far beyond the 90 s a demand may last, so it is the cap and not this expiry that ends the fast
  // pace.
  const TimeStamp in_ten_minutes{h.env.clock.wall().seconds + 600, 0};
  monitor::live_demand(true, in_ten_minutes, std::nullopt);
  // The level never changes, so the fast pace is 5 s. At 90 the demand is over; the last report
  // was at 85, so the next comes at 115 and the one after would fall at 145, past the end.
  const auto sent = h.run(130);
  // 5 s pace while the 90 s last, then 30 s after the last fast report.
  EXPECT_EQ(sent, (std::vector<int>{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70,
                                    75, 80, 85, 115}));
}

TEST(LiveReports, AReplyDemandOvertakenByTheRealtimeChannelIsIgnored) {
  Harness h;
  set_output(kAirPods);
  h.env.host.answer = [](const std::string&, const json::Value&) {
    // The realtime channel's demand arrives while this report is in flight.
    monitor::live_demand(false, std::nullopt, std::nullopt);
    return FakeMonitorReply(json::parse(R"({"demand":{"active":true,"expiresAt":"2099-01-01T00:00:00Z"}})").value());
  };
  // `run` waits for the report to finish, so the reply has been handled by the time the demand is
  // read.
  h.run(1);
  const monitor::LiveDemand d = monitor::demand();
  EXPECT_TRUE(d.seen);
  EXPECT_FALSE(d.deadline);
}

TEST(LiveReports, FailuresSetOnlineByWhetherTheServiceAnswered) {
  // Status 0 stands for no answer at all. A 503 is also a failure and is passed on as an error,
  // but it proves the service can be reached, so `online` stays true.
  for (int status : {0, 503}) {
    Harness h;
    set_output(kAirPods);
    h.env.host.answer = [status](const std::string&, const json::Value&) {
      return FakeMonitorReply(std::unexpected(EngineError(std::uint16_t(status), "network", "", "", 0)));
    };
    h.run(1);
    EXPECT_EQ(monitor::snapshot().online, status != 0) << status;
    ASSERT_EQ(h.env.host.errors().size(), 1u) << status;
    EXPECT_EQ(h.env.host.errors()[0].status, status);
  }
}

TEST(LiveReports, OneMoreReportAfterTheHeadphonesLeave) {
  Harness h;
  set_output(kAirPods);
  h.run(2);
  set_output(FakeOutput{.uid = "BuiltInSpeaker", .name = "Speakers", .transport = listen::kTransportBuiltIn});
  // Longer than the slowest pace of 30 s, so a further report at any pace would show up in the
  // count.
  h.run(40);
  const auto reports = h.env.host.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["device"]["connected"], false);
}

TEST(LiveReports, Rfc3339Timestamps) {
  // Offsets are taken off to reach UTC: 00:13:20+02:00 is 22:13:20 the day before. Small t and z
  // and up to nine fraction digits are accepted. Refused are a missing zone, 29 February in a year
  // without one, a space for the T, a point without digits and anything after the zone.
  const std::pair<const char*, std::optional<TimeStamp>> cases[] = {
      {"2023-11-14T22:13:20Z", TimeStamp{1'700'000'000, 0}},
      {"2023-11-14t22:13:20.5z", TimeStamp{1'700'000'000, 500'000'000}},
      {"2023-11-15T00:13:20+02:00", TimeStamp{1'700'000'000, 0}},
      {"2023-11-14T21:13:20.123456789-01:00", TimeStamp{1'700'000'000, 123'456'789}},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20Zx", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(monitor::parse_rfc3339(text), expected) << text;
  }
}
