#include "kestrova_core/os/imp.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/os_fakes.hpp"

namespace imp = kestrova_core::os::imp;
using kestrova_test::FakeNotificationCenter;
using kestrova_test::FakeWorkspace;
using namespace std::chrono_literals;

namespace {

const std::optional<std::filesystem::path> kBundle = "/Applications/Kestrova.app";
// Long enough never to run out while a fake answers at once; a fake that keeps its answer
// is given kShortWait instead.
constexpr auto kWait = 10s;
constexpr auto kShortWait = 20ms;

}  // namespace

TEST(Notifications, OutsideABundleTheCentreIsNeverAsked) {
  FakeNotificationCenter center;
  std::atomic<bool> requested{false};
  EXPECT_EQ(imp::notifications(std::nullopt, &center, requested, kWait), std::nullopt);
  EXPECT_EQ(center.settings_calls(), 0);
  EXPECT_EQ(center.requests(), 0);
  EXPECT_FALSE(requested.load());
}

TEST(Notifications, MapsTheStatus) {
  struct Case {
    std::optional<std::int64_t> status;
    std::optional<bool> answer;
    int requests;
  };
  const Case cases[] = {
      {imp::kStatusDenied, false, 0},
      {imp::kStatusAuthorized, true, 0},
      {imp::kStatusProvisional, true, 0},
      {imp::kStatusEphemeral, true, 0},
      {imp::kStatusNotDetermined, std::nullopt, 1},
      {7, std::nullopt, 1},              // an unknown status counts as undecided
      {std::nullopt, std::nullopt, 0},   // a centre that cannot be reached
  };
  for (const auto& c : cases) {
    FakeNotificationCenter center;
    center.set_status(c.status);
    std::atomic<bool> requested{false};
    EXPECT_EQ(imp::notifications(kBundle, &center, requested, kWait), c.answer)
        << c.status.value_or(-1);
    EXPECT_EQ(center.requests(), c.requests) << c.status.value_or(-1);
  }
}

TEST(Notifications, AsksOncePerRunAndThenReadsTheChoice) {
  FakeNotificationCenter center;
  std::atomic<bool> requested{false};

  EXPECT_EQ(imp::notifications(kBundle, &center, requested, kWait), std::nullopt);
  EXPECT_EQ(center.requests(), 1);
  EXPECT_EQ(center.last_options(), 7u);  // badge, sound and alert

  EXPECT_EQ(imp::notifications(kBundle, &center, requested, kWait), std::nullopt);
  EXPECT_EQ(center.requests(), 1);

  center.set_status(imp::kStatusAuthorized);
  EXPECT_EQ(imp::notifications(kBundle, &center, requested, kWait), true);
  EXPECT_EQ(center.settings_calls(), 3);
}

TEST(Notifications, ConcurrentFirstCallsAskOnlyOnce) {
  FakeNotificationCenter center;
  std::atomic<bool> requested{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { imp::notifications(kBundle, &center, requested, kWait); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(center.settings_calls(), 8);
  EXPECT_EQ(center.requests(), 1);
}

TEST(Notifications, NoAnswerInTimeGivesNoneAndTheLateAnswerIsDropped) {
  FakeNotificationCenter center;
  center.set_status(imp::kStatusNotDetermined);
  center.set_answering(false);
  std::atomic<bool> requested{false};

  EXPECT_EQ(imp::notifications(kBundle, &center, requested, kShortWait), std::nullopt);
  // The late answer reaches a completion whose asker is gone: it must neither crash nor ask.
  center.answer_kept();
  EXPECT_EQ(center.requests(), 0);
  EXPECT_FALSE(requested.load());
}

TEST(OnPower, MapsWorkspaceNotificationsToLeaveAndBack) {
  struct Case {
    imp::WorkspaceEvent event;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {imp::WorkspaceEvent::will_sleep, {"leave sleep"}},
      {imp::WorkspaceEvent::will_power_off, {"leave power off"}},
      {imp::WorkspaceEvent::session_did_resign_active, {"leave user switch"}},
      {imp::WorkspaceEvent::session_did_become_active, {"back"}},
  };
  for (const auto& c : cases) {
    FakeWorkspace workspace;
    std::vector<std::string> calls;
    imp::on_power(
        workspace, [&](std::string_view why) { calls.push_back("leave " + std::string(why)); },
        [&] { calls.push_back("back"); });
    workspace.post(c.event);
    EXPECT_EQ(calls, c.calls) << static_cast<int>(c.event);
  }
}

// The only test that touches the process-wide backends: it checks the state before and after
// installing them.
TEST(SystemHooks, WorkBeforeInstallAndInstallOnlyOnce) {
  EXPECT_EQ(imp::notifications(), std::nullopt);
  imp::on_power([](std::string_view) {}, [] {});  // nothing to register with, and no stop

  static FakeNotificationCenter center;
  static FakeWorkspace workspace;
  ASSERT_TRUE(imp::install({&center, &workspace}));
  FakeWorkspace other;
  EXPECT_FALSE(imp::install({nullptr, &other}));

  // The test program is not inside an application bundle, so the centre is left alone.
  center.set_status(imp::kStatusAuthorized);
  EXPECT_EQ(imp::notifications(), std::nullopt);
  EXPECT_EQ(center.settings_calls(), 0);

  auto backs = std::make_shared<int>(0);
  imp::on_power([](std::string_view) {}, [backs] { ++*backs; });
  EXPECT_EQ(workspace.observers(), 4);
  EXPECT_EQ(other.observers(), 0);
  workspace.post(imp::WorkspaceEvent::session_did_become_active);
  EXPECT_EQ(*backs, 1);
}
