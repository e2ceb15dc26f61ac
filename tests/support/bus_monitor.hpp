// Watches the method calls and signals on a bus as dbus-monitor does: a connection of its own
// turned into a monitor for the given match rules, keeping every call and signal it sees.
//
//   kestrova_test::BusMonitor monitor(address, {"interface='org.freedesktop.Notifications',member='Notify'"});
//   auto calls = monitor.wait_calls("Notify", 1, 60s);
//   calls[0].texts;   // the call's string arguments, in order
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_test {

class BusMonitor {
 public:
  struct Call {
    std::string sender;
    std::string destination;
    std::string member;
    std::vector<std::string> texts;
    // When the monitor saw it, on the monotonic clock (ms).
    double monotonic_ms = 0;
  };

  // Connects to the bus at `address` and becomes its monitor; a failure fails the current test.
  BusMonitor(const std::string& address, const std::vector<std::string>& rules);
  ~BusMonitor();
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  // Waits until at least `count` calls or signals of `member` were seen; those seen so far.
  std::vector<Call> wait_calls(std::string_view member, std::size_t count, std::chrono::milliseconds wait);

 private:
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self);

  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<Call> calls_;
};

}  // namespace kestrova_test
