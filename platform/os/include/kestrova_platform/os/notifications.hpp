// The notification centre on Linux: the desktop's notification server on the session bus.
//
// Linux has no per-application permission: notifications can be shown exactly when a server
// owns org.freedesktop.Notifications. So the status is authorised while one does, not
// determined while the bus has none (asking the user then does nothing), and no answer at all
// without a session bus.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kestrova_core/os/imp.hpp"

namespace kestrova_platform::os {

// The well-known name of the desktop notification server.
inline constexpr const char* kNotificationsName = "org.freedesktop.Notifications";

class BusNotificationCenter final : public kestrova_core::os::imp::NotificationCenter {
 public:
  // `address`: the session bus to ask; none: the one the environment names, if any.
  explicit BusNotificationCenter(std::optional<std::string> address = std::nullopt);
  ~BusNotificationCenter() override;

  // Asks the bus on the centre's own thread; `done` runs there.
  void get_settings(std::function<void(std::optional<std::int64_t> status)> done) override;
  // Linux has no permission to grant, so there is nothing to ask.
  void request_authorization(std::uint32_t options) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrova_platform::os
