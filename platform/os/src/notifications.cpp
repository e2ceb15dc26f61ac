/*
 * Answers whether desktop notifications can be shown by asking the session bus whether anyone owns
 * the notification server's name. Each question is posted to one loop thread, which alone opens,
 * reuses and replaces the bus connection, so that state needs no lock.
 */
#include "kestrova_platform/os/notifications.hpp"

#include <mutex>
#include <utility>

#include "kestrova_platform/os/bus.hpp"

namespace kestrova_platform::os {

using kestrova_core::os::imp::kStatusAuthorized;
using kestrova_core::os::imp::kStatusNotDetermined;

struct BusNotificationCenter::State {
  std::optional<std::string> address;
  // Touched only on the loop's thread.
  bus::Object<GDBusConnection> connection;
  // The thread starts with the first question.
  std::once_flag started;
  std::unique_ptr<bus::Loop> loop;

  // None when the bus cannot be reached or does not answer.
  std::optional<std::int64_t> read_status() {
    // A closed connection is dropped and opened anew here, so a failed attempt is simply retried
    // by the next question.
    if (!connection || g_dbus_connection_is_closed(connection.get())) {
      connection.reset();
      const auto where = address ? address : bus::session_address();
      if (!where) return std::nullopt;
      auto connected = bus::connect(*where);
      if (!connected) return std::nullopt;
      connection = std::move(*connected);
    }
    GError* error = nullptr;
    bus::Variant reply(g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kNotificationsName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, bus::kCallTimeoutMs, nullptr, &error));
    // A failed call leaves the connection in place; only a closed one is replaced, on the next
    // question.
    if (!reply) {
      g_clear_error(&error);
      return std::nullopt;
    }
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    // An unowned name is still an answer, so it gives kStatusNotDetermined rather than nullopt.
    return owned ? kStatusAuthorized : kStatusNotDetermined;
  }
};

BusNotificationCenter::BusNotificationCenter(std::optional<std::string> address)
    : state_(std::make_unique<State>()) {
  state_->address = std::move(address);
}

BusNotificationCenter::~BusNotificationCenter() {
  // Ends the thread before the connection it uses goes.
  state_->loop.reset();
}

void BusNotificationCenter::get_settings(std::function<void(std::optional<std::int64_t>)> done) {
  std::call_once(state_->started, [this] { state_->loop = std::make_unique<bus::Loop>(); });
  // `done` runs on the loop's thread, after a call that may block there. The raw state pointer
  // relies on the destructor ending the loop first.
  state_->loop->post([state = state_.get(), done = std::move(done)] { done(state->read_status()); });
}

void BusNotificationCenter::request_authorization(std::uint32_t) {}

}  // namespace kestrova_platform::os
