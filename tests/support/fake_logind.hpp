// A stand-in for logind on a test's private bus: it owns org.freedesktop.login1, answers
// GetSession with one session and Inhibit with a fresh inhibitor, and emits the sleep,
// shutdown and session-activity signals the test asks for. Each inhibitor is a pipe, so the
// test can see when the client lets go of it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrova_platform/os/bus.hpp"
#include "support/private_bus.hpp"

namespace kestrova_test {

class FakeLogind {
 public:
  static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

  explicit FakeLogind(const std::string& address);
  ~FakeLogind();

  void prepare_for_sleep(bool starting);
  void prepare_for_shutdown(bool starting);
  // Reports a change of the session's Active property.
  void set_active(bool active);
  // Emits a PropertiesChanged of the session without an Active entry.
  void change_other_property();

  // The arguments of every Inhibit call, each joined with "|".
  std::vector<std::string> inhibits() const;
  // The names GetSession was asked for.
  std::vector<std::string> session_requests() const;
  // Whether the client still holds the latest inhibitor.
  bool inhibitor_held() const;
  // Waits at most `wait` for the client to let the latest inhibitor go.
  bool wait_released(std::chrono::milliseconds wait) const;

 private:
  void emit(const char* path, const char* interface, const char* member, GVariant* parameters);
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

  BusName name_;
  mutable std::mutex mutex_;
  std::vector<std::string> inhibits_;
  std::vector<std::string> session_requests_;
  int inhibitor_read_ = -1;  // our end of the latest inhibitor
  guint registration_ = 0;
  std::unique_ptr<kestrova_platform::os::bus::Loop> loop_;
};

}  // namespace kestrova_test
