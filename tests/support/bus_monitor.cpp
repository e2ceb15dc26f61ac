/*
 * Opens a private D-Bus connection, asks the bus to make it a monitor, and records the calls and
 * signals that arrive. A connection filter fills the list on GDBus's worker thread, while a test
 * waits on the condition variable in its own thread; one mutex guards the list between them.
 * Entries stay for the life of the object, so a wait also counts messages seen before it began.
 */
#include "support/bus_monitor.hpp"

#include <ctime>

#include <gtest/gtest.h>

namespace kestrova_test {

BusMonitor::BusMonitor(const std::string& address, const std::vector<std::string>& rules) {
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    ADD_FAILURE() << "cannot connect the bus monitor: " << (error ? error->message : "");
    if (error) g_error_free(error);
    return;
  }
  // The filter sees every message once the connection is a monitor; none is passed on.
  filter_ = g_dbus_connection_add_filter(connection_, on_message, this, nullptr);
  // The filter is installed before this request, so messages that arrive right after the bus
  // accepts are recorded too. g_variant_new consumes the builder, which therefore needs no
  // clearing.
  GVariantBuilder matches;
  g_variant_builder_init(&matches, G_VARIANT_TYPE("as"));
  for (const auto& rule : rules) g_variant_builder_add(&matches, "s", rule.c_str());
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                g_variant_new("(asu)", &matches, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                -1, nullptr, &error);
  if (!reply) {
    ADD_FAILURE() << "the bus refused a monitor: " << (error ? error->message : "");
    if (error) g_error_free(error);
    return;
  }
  g_variant_unref(reply);
}

BusMonitor::~BusMonitor() {
  if (!connection_) return;
  g_dbus_connection_remove_filter(connection_, filter_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// The filter owns the message it is given: it either returns it or unrefs it and returns null,
// which stops delivery.
GDBusMessage* BusMonitor::on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  // The bus's own messages (the answer to BecomeMonitor) go on to the connection; what the
  // monitor sees of others stays here, for a monitor must never answer.
  if (!incoming || g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0) return message;
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL && type != G_DBUS_MESSAGE_TYPE_SIGNAL) {
    g_object_unref(message);
    return nullptr;
  }
  Call call;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  call.monotonic_ms = double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
  const auto text = [](const char* value) { return std::string(value ? value : ""); };
  call.sender = text(g_dbus_message_get_sender(message));
  call.destination = text(g_dbus_message_get_destination(message));
  call.member = text(g_dbus_message_get_member(message));
  // Only top-level strings are kept; numbers, arrays and dictionaries are skipped and leave no
  // gap. A Notify call (s u s s s as a{sv} i) gives four texts, with the summary at index 2 and
  // the body at 3.
  if (GVariant* body = g_dbus_message_get_body(message)) {
    for (gsize i = 0; i < g_variant_n_children(body); ++i) {
      GVariant* child = g_variant_get_child_value(body, i);
      if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING)) call.texts.push_back(g_variant_get_string(child, nullptr));
      g_variant_unref(child);
    }
  }
  auto* self = static_cast<BusMonitor*>(data);
  {
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back(std::move(call));
  }
  self->seen_.notify_all();
  g_object_unref(message);
  return nullptr;
}

std::vector<BusMonitor::Call> BusMonitor::wait_calls(std::string_view member, std::size_t count,
                                                     std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::vector<Call> found;
  seen_.wait_for(lock, wait, [&] {
    // The predicate runs again after each wake-up, so the matches are rebuilt from nothing;
    // otherwise earlier ones would be counted twice. On a timeout the shorter list is returned.
    found.clear();
    for (const auto& call : calls_)
      if (call.member == member) found.push_back(call);
    return found.size() >= count;
  });
  return found;
}

}  // namespace kestrova_test
