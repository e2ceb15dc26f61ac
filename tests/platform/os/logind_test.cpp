#include "kestrova_platform/os/logind.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_logind.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"

namespace imp = kestrova_core::os::imp;
using kestrova_platform::os::LogindWorkspace;
using kestrova_test::FakeLogind;
using kestrova_test::PrivateBus;
using namespace std::chrono_literals;

namespace {

// Generous: only a broken backend makes a test wait this long.
constexpr auto kEventWait = 10s;

// The calls of the two reactions, in order; the leave calls note whether the inhibitor was
// still held while they ran.
class Calls {
 public:
  explicit Calls(const FakeLogind& logind) : logind_(logind) {}

  void leave(std::string_view why) {
    add("leave " + std::string(why) + (logind_.inhibitor_held() ? " (held)" : " (released)"));
  }
  void back() { add("back"); }

  // The next call, or "none" when none comes in time.
  std::string next() {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, kEventWait, [&] { return !calls_.empty(); })) return "none";
    auto call = calls_.front();
    calls_.erase(calls_.begin());
    return call;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    arrived_.notify_one();
  }

  const FakeLogind& logind_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> calls_;
};

// A private bus with the fake logind on it, and the two reactions registered on a workspace
// that talks to it.
class LogindOnPrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty());
    imp::on_power(workspace, [this](std::string_view why) { calls.leave(why); },
                  [this] { calls.back(); });
  }

  PrivateBus bus;
  FakeLogind logind{bus.address()};
  LogindWorkspace workspace{bus.address()};
  Calls calls{logind};
};

}  // namespace

TEST_F(LogindOnPrivateBus, MapsLogindSignalsAndHoldsTheInhibitorThroughTheLeave) {
  EXPECT_EQ(logind.session_requests(), std::vector<std::string>{"auto"});
  ASSERT_EQ(logind.inhibits().size(), 1u);
  EXPECT_EQ(logind.inhibits()[0].substr(0, 15), "sleep:shutdown|");
  EXPECT_TRUE(logind.inhibits()[0].ends_with("|delay"));
  EXPECT_TRUE(logind.inhibitor_held());

  logind.prepare_for_sleep(true);
  EXPECT_EQ(calls.next(), "leave sleep (held)");
  EXPECT_TRUE(logind.wait_released(kEventWait));

  logind.prepare_for_sleep(false);  // resumed: back, under a new inhibitor
  EXPECT_EQ(calls.next(), "back");
  EXPECT_EQ(logind.inhibits().size(), 2u);
  EXPECT_TRUE(logind.inhibitor_held());

  logind.set_active(false);
  EXPECT_EQ(calls.next(), "leave user switch (held)");
  logind.change_other_property();  // no Active entry: nothing to report
  logind.set_active(true);
  EXPECT_EQ(calls.next(), "back");
  EXPECT_TRUE(logind.inhibitor_held());  // a session switch does not touch it

  logind.prepare_for_shutdown(true);
  EXPECT_EQ(calls.next(), "leave power off (held)");
  EXPECT_TRUE(logind.wait_released(kEventWait));

  logind.prepare_for_shutdown(false);  // called off: guarded again, and nothing to report
  logind.set_active(false);
  EXPECT_EQ(calls.next(), "leave user switch (held)");
  EXPECT_EQ(logind.inhibits().size(), 3u);
}

TEST_F(LogindOnPrivateBus, IgnoresSignalsFromAnyoneButLogind) {
  // Another client of the bus claims the computer goes to sleep.
  kestrova_test::BusName impostor(bus.address(), "org.example.Impostor");
  ASSERT_TRUE(g_dbus_connection_emit_signal(impostor.connection(), nullptr, "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "PrepareForSleep",
                                            g_variant_new("(b)", TRUE), nullptr));
  logind.prepare_for_shutdown(true);
  EXPECT_EQ(calls.next(), "leave power off (held)");
}

TEST(LogindWorkspace, WithoutABusWarnsOnceAndRegistersNothing) {
  kestrova_test::TempDir dir;
  kestrova_test::LogCapture log("kestrova_platform::os");
  LogindWorkspace workspace("unix:path=" + (dir / "no-bus").string());
  imp::on_power(workspace, [](std::string_view) {}, [] {});

  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "warn");
  EXPECT_EQ(events[0].message, "no system bus: sleep, power-off and session switches are not observed");
}
