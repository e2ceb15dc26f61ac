#include "kestrova_platform/os/notifications.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

namespace imp = kestrova_core::os::imp;
using kestrova_platform::os::BusNotificationCenter;
using kestrova_test::BusName;
using kestrova_test::PrivateBus;
using namespace std::chrono_literals;

namespace {

// The status the centre reports; "no answer" when it does not call back in time.
std::string status_of(BusNotificationCenter& center) {
  auto answer = std::make_shared<std::promise<std::optional<std::int64_t>>>();
  auto status = answer->get_future();
  center.get_settings([answer](std::optional<std::int64_t> s) { answer->set_value(s); });
  if (status.wait_for(10s) != std::future_status::ready) return "no answer";
  const auto value = status.get();
  return value ? std::to_string(*value) : "none";
}

// Sets or clears environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST(BusNotificationCenter, AuthorisedExactlyWhileAServerOwnsTheName) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  BusNotificationCenter center(bus.address());

  EXPECT_EQ(status_of(center), "0");
  {
    BusName server(bus.address(), kestrova_platform::os::kNotificationsName);
    EXPECT_EQ(status_of(center), "2");
  }
  EXPECT_EQ(status_of(center), "0");
}

TEST(BusNotificationCenter, NoBusGivesNoStatus) {
  kestrova_test::TempDir dir;
  BusNotificationCenter center("unix:path=" + (dir / "no-bus").string());
  EXPECT_EQ(status_of(center), "none");
}

TEST(BusNotificationCenter, AnswersThePermissionCheckInsideABundle) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  BusNotificationCenter center(bus.address());
  const std::optional<std::filesystem::path> bundle = "/opt/Kestrova.app";
  std::atomic<bool> requested{false};
  // The bus answers: the wait ends with its answer, however slow a busy machine makes it. (The
  // program's own bound, a few seconds, is for a centre that never answers.)
  constexpr auto kAnswerWait = std::chrono::milliseconds(60s);

  // No server yet: undecided, and the request is the one allowed per run.
  EXPECT_EQ(imp::notifications(bundle, &center, requested, kAnswerWait), std::nullopt);
  EXPECT_TRUE(requested.load());

  BusName server(bus.address(), kestrova_platform::os::kNotificationsName);
  EXPECT_EQ(imp::notifications(bundle, &center, requested, kAnswerWait), true);
}

TEST(BusNotificationCenter, FindsTheSessionBusFromTheEnvironment) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  kestrova_test::TempDir empty;
  struct Case {
    const char* label;
    std::optional<std::string> address;
    std::optional<std::string> runtime;
    const char* status;
  };
  const Case cases[] = {
      {"named address", bus.address(), std::nullopt, "0"},
      {"runtime folder socket", std::nullopt, bus.folder().string(), "0"},
      {"named address first", bus.address(), empty.path().string(), "0"},
      {"runtime folder without a socket", std::nullopt, empty.path().string(), "none"},
      {"nothing named", std::nullopt, std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", c.address ? c.address->c_str() : nullptr);
    env.set("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
    BusNotificationCenter center;
    EXPECT_EQ(status_of(center), c.status) << c.label;
  }
}
