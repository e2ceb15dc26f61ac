#include "kestrova_platform/os/notifications.hpp"

#include <atomic>
#include <chrono>
#include <future>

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

  // No server yet: undecided, and the request is the one allowed per run.
  EXPECT_EQ(imp::notifications(bundle, &center, requested, imp::kSettingsWait), std::nullopt);
  EXPECT_TRUE(requested.load());

  BusName server(bus.address(), kestrova_platform::os::kNotificationsName);
  EXPECT_EQ(imp::notifications(bundle, &center, requested, imp::kSettingsWait), true);
}
