#include "kestrova_app/monitor/state.hpp"

#include <gtest/gtest.h>

#include "kestrova_core/panic.hpp"
#include "kestrova_core/vault/write.hpp"
#include "support/monitor_fakes.hpp"
#include "support/unguarded.hpp"

namespace monitor = kestrova_app::monitor;
namespace json = kestrova_core::json;
using kestrova_test::monitor_env;
using kestrova_test::unguarded;

TEST(MonitorStateDeathTest, UseBeforeInstallStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The re-executed child runs only this test, so nothing has installed the state there.
  EXPECT_DEATH(unguarded([] { monitor::send_command(monitor::Msg::Allow); }),
               "monitor::start runs in setup");
  EXPECT_DEATH(unguarded([] { (void)monitor::snapshot(); }), "monitor::start runs in setup");
}

TEST(MonitorState, SnapshotBeforeAnyPassIsTheInitialState) {
  monitor_env();
  const monitor::LiveState live = monitor::snapshot();
  EXPECT_FALSE(live.level);
  EXPECT_EQ(live.heard, kestrova_core::listen::Heard{});
  EXPECT_TRUE(live.posture.is_null());
  EXPECT_FALSE(live.active);
  EXPECT_FALSE(live.online);
}

TEST(MonitorState, SetOnlineEmitsOnlyWhenTheAnswerChanges) {
  auto& env = monitor_env();
  const std::pair<bool, int> steps[] = {
      {false, 1},  // the first record emits, even false
      {false, 1},  // same value: nothing
      {true, 2},   // changed
      {true, 2},
      {false, 3},
  };
  for (const auto& [answered, emits] : steps) {
    monitor::set_online(answered);
    EXPECT_EQ(env.host.emits(), emits) << answered;
    EXPECT_EQ(monitor::snapshot().online, answered);
  }
  monitor::reset_live();
  EXPECT_FALSE(monitor::snapshot().online);
  monitor::set_online(false);
  EXPECT_EQ(env.host.emits(), 4) << "unknown again after a reset";
}

TEST(MonitorState, LiveDemandSetsTheFastPaceAtMostNinetySecondsAhead) {
  auto& env = monitor_env();
  const auto now = env.clock.wall();
  const double up = env.clock.uptime();
  struct Case {
    const char* label;
    bool active;
    std::optional<std::int64_t> expires_in;  // whole seconds from now
    std::optional<double> deadline;          // seconds after `up`
  };
  const Case cases[] = {
      {"ten minutes ahead", true, 600, 90},
      {"forty seconds ahead", true, 40, 40},
      {"one second ahead", true, 1, 1},
      {"within the current second", true, 0, std::nullopt},
      {"in the past", true, -5, std::nullopt},
      {"without expiry", true, std::nullopt, std::nullopt},
      {"not active", false, 600, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = monitor::demand().generation;
    std::optional<kestrova_core::TimeStamp> expires;
    if (c.expires_in) expires = kestrova_core::TimeStamp{now.seconds + *c.expires_in, 900'000'000};
    monitor::live_demand(c.active, expires, std::nullopt);
    const monitor::LiveDemand d = monitor::demand();
    EXPECT_TRUE(d.seen) << c.label;
    EXPECT_EQ(d.generation, before + 1) << c.label;
    ASSERT_EQ(d.deadline.has_value(), c.deadline.has_value()) << c.label;
    if (c.deadline) {
      EXPECT_DOUBLE_EQ(*d.deadline, up + *c.deadline) << c.label;
    }
  }
}

TEST(MonitorState, AReplyOvertakenByANewerDemandIsIgnored) {
  auto& env = monitor_env();
  const kestrova_core::TimeStamp later{env.clock.wall().seconds + 600, 0};
  const std::uint64_t sent_with = monitor::demand().generation;
  monitor::live_demand(false, std::nullopt, std::nullopt);  // the realtime channel
  monitor::live_demand(true, later, sent_with);              // the older report's reply
  EXPECT_FALSE(monitor::demand().deadline);
  EXPECT_EQ(monitor::demand().generation, sent_with + 1);

  monitor::live_demand(true, later, sent_with + 1);  // a reply that is current
  EXPECT_TRUE(monitor::demand().deadline);
  EXPECT_EQ(monitor::demand().generation, sent_with + 2);
}

TEST(MonitorState, SaveWritesTheRecordWhole) {
  auto& env = monitor_env();
  monitor::with_saved([](monitor::Saved& saved) {
    saved.dose.add(1'765'000'000, 80, 60);
    saved.frame_pending = json::Value::object();
  });
  ASSERT_TRUE(monitor::save());
  auto text = kestrova_core::vault::read_file(env.folder / "monitor.json");
  ASSERT_TRUE(text);
  auto value = json::parse(*text);
  ASSERT_TRUE(value);
  std::vector<std::string> keys;
  for (const auto& [key, v] : value->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"curves", "dose", "nudges", "frames", "framePending"}));
  EXPECT_EQ((*value)["dose"]["hours"].size(), 1u);
  EXPECT_TRUE((*value)["framePending"].is_object());
}
