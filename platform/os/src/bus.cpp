/*
 * Runs queued work on a thread that drives its own GLib main context, and finds and opens message
 * bus connections. Posted functions are copied to the heap, run under a panic guard and freed by
 * GLib's destroy callback. The address lookups return nothing on failure, while connecting returns
 * an error with GLib's message.
 */
#include "kestrova_platform/os/bus.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kestrova_core/panic.hpp"

namespace kestrova_platform::os::bus {
namespace {

gboolean run_work(gpointer data) {
  kestrova_core::guard_thread(*static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::string take_error(GError* error) {
  std::string message = error ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

// Being the thread default makes this context the one GLib uses for signal subscriptions made on
// the thread.
Loop::Loop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

Loop::~Loop() {
  // Quitting from inside the loop: a quit from outside could come before the loop runs.
  post([this] { g_main_loop_quit(loop_); });
  // The context and loop may be released only after the thread has stopped using them.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// From another thread the work is queued; from the loop's own thread GLib runs it before this
// returns, so a nested `call` does not wait for itself.
void Loop::post(std::function<void()> work) {
  g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_work,
                             new std::function<void()>(std::move(work)), delete_work);
}

std::optional<std::string> session_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  const auto socket = std::filesystem::path(runtime) / "bus";
  std::error_code ec;
  // The error code overload keeps an unreadable folder from throwing; it counts as no bus.
  if (!std::filesystem::is_socket(socket, ec)) return std::nullopt;
  // Characters with a meaning in D-Bus addresses must be escaped. XDG_RUNTIME_DIR=/run/user/1000
  // gives unix:path=/run/user/1000/bus.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

std::optional<std::string> system_address() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string text = address;
  g_free(address);
  return text;
}

kestrova_core::Result<Object<GDBusConnection>> connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) return kestrova_core::fail("connecting to " + address + ": " + take_error(error));
  return Object<GDBusConnection>(connection);
}

}  // namespace kestrova_platform::os::bus
