// What the D-Bus backends (and the test doubles of their peers) share: a thread with its own
// GLib main context, finding and connecting to the message buses, and owning GLib objects.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kestrova_core/error.hpp"
#include "kestrova_core/panic.hpp"

namespace kestrova_platform::os::bus {

// Longest wait for one D-Bus call.
inline constexpr int kCallTimeoutMs = 2000;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The message of a GError, which it frees.
std::string take_error(GError* error);

// A thread running its own main context. Work posted to it runs there one piece after another
// (a panic ends only that piece), and the signals of subscriptions made from that work are delivered there.
class Loop {
 public:
  Loop();
  // Lets the work already posted run, then ends the thread.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void post(std::function<void()> work);

  // Runs `work` on the loop's thread and waits for its result; T{} when the work panicked.
  template <class T>
  T call(std::function<T()> work) {
    std::promise<T> result;
    post([&] {
      if (!kestrova_core::guard_thread([&] { result.set_value(work()); })) result.set_value(T{});
    });
    return result.get_future().get();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// The session bus the environment names (DBUS_SESSION_BUS_ADDRESS, else the user's runtime
// folder), or none. Never starts a bus of its own.
std::optional<std::string> session_address();
// The system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
std::optional<std::string> system_address();

// A private connection to the message bus at `address`.
kestrova_core::Result<Object<GDBusConnection>> connect(const std::string& address);

}  // namespace kestrova_platform::os::bus
