/*
 * Turns logind's signals into workspace events and holds up sleep and shutdown while observers
 * react. The first observer starts a loop thread that connects, subscribes and takes the
 * inhibitor. Signals then arrive on that thread, where on_signal checks their type and passes them
 * to the manager or session handler, which posts an event to the matching observers. Observers are
 * shared between threads under the mutex; the connection, subscriptions and inhibitor have no
 * lock, so code that touches them must run on the loop's thread, teardown included.
 */
#include "kestrova_platform/os/logind.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_platform/os/bus.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/panic.hpp"

namespace kestrova_platform::os {
namespace {

using kestrova_core::os::imp::WorkspaceEvent;

constexpr std::string_view kTarget = "kestrova_platform::os";

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// The caller's own session, or the user's graphical one when the caller runs outside any
// session (as a user service does).
constexpr const char* kCurrentSession = "auto";

// One inhibitor covers both cases; logind takes the list separated by colons.
constexpr const char* kInhibitWhat = "sleep:shutdown";
constexpr const char* kInhibitWho = "Kestrova";
constexpr const char* kInhibitWhy = "Telling the service that the computer is going away";
constexpr const char* kInhibitMode = "delay";

}  // namespace

struct LogindWorkspace::State {
  std::optional<std::string> address;

  std::once_flag started;
  bool live = false;  // set once, before any observer is registered

  std::mutex mutex;
  // Several observers may share an event; equal keys keep their insertion order, so they run in
  // the order they were added.
  std::multimap<WorkspaceEvent, std::function<void()>> observers;

  // Touched only on the loop's thread.
  bus::Object<GDBusConnection> connection;
  std::vector<guint> subscriptions;
  // An owned file descriptor, or -1 while none is held.
  int inhibitor = -1;

  std::unique_ptr<bus::Loop> loop;

  // Runs once. After a failure `live` stays false and the idle thread is dropped, so later
  // observers are ignored without another attempt to connect.
  void start() {
    loop = std::make_unique<bus::Loop>();
    live = loop->call<bool>([this] { return connect(); });
    if (!live) loop.reset();
  }

  // On the loop's thread: connects, subscribes and takes the first inhibitor.
  bool connect() {
    const auto where = address ? address : bus::system_address();
    auto connected = where ? bus::connect(*where) : kestrova_core::fail("no system bus address");
    if (!connected) {
      KLOG_WARN(kTarget, "no system bus: sleep, power-off and session switches are not observed",
                {"error", connected.error().to_string()});
      return false;
    }
    connection = std::move(*connected);
    // Subscribing comes before taking the inhibitor, so a sleep that the inhibitor delays is also
    // one whose signal is heard.
    subscribe(kManagerInterface, "PrepareForSleep", kManagerPath, nullptr);
    subscribe(kManagerInterface, "PrepareForShutdown", kManagerPath, nullptr);
    if (auto session = session_path())
      subscribe(kPropertiesInterface, "PropertiesChanged", session->c_str(), kSessionInterface);
    take_inhibitor();
    return true;
  }

  // GLib gets a bare pointer to this state, so it must outlive the subscriptions; `stop` removes
  // them first. A non-null `arg0` lets through only signals whose first argument equals it, here
  // the interface whose properties changed.
  void subscribe(const char* interface, const char* member, const char* path, const char* arg0) {
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        connection.get(), kLogindName, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
        on_signal, this, nullptr));
  }

  std::optional<std::string> session_path() {
    GError* error = nullptr;
    bus::Variant reply(g_dbus_connection_call_sync(
        connection.get(), kLogindName, kManagerPath, kManagerInterface, "GetSession",
        g_variant_new("(s)", kCurrentSession), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        bus::kCallTimeoutMs, nullptr, &error));
    if (!reply) {
      KLOG_WARN(kTarget, "no login session: session switches are not observed",
                {"error", bus::take_error(error)});
      return std::nullopt;
    }
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    // `path` borrows from the reply, so it is copied before the reply is freed.
    return std::string(path);
  }

  void take_inhibitor() {
    // Keeps a descriptor already held; overwriting it would leak it and leave logind waiting on
    // it.
    if (inhibitor >= 0) return;
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    bus::Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
        connection.get(), kLogindName, kManagerPath, kManagerInterface, "Inhibit",
        g_variant_new("(ssss)", kInhibitWhat, kInhibitWho, kInhibitWhy, kInhibitMode),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, bus::kCallTimeoutMs, nullptr, &fds, nullptr,
        &error));
    bus::Object<GUnixFDList> owned_fds(fds);
    if (!reply) {
      KLOG_WARN(kTarget, "no delay inhibitor: sleep may come before the goodbye is sent",
                {"error", bus::take_error(error)});
      return;
    }
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    // The reply holds an index into the descriptor list, not a descriptor. GLib returns a
    // duplicate, which stays open when the list is freed and is ours to close.
    inhibitor = owned_fds ? g_unix_fd_list_get(owned_fds.get(), index, &error) : -1;
    if (inhibitor < 0)
      KLOG_WARN(kTarget, "no delay inhibitor: sleep may come before the goodbye is sent",
                {"error", bus::take_error(error)});
  }

  void release_inhibitor() {
    if (inhibitor < 0) return;
    // Closing the descriptor is what tells logind to go on. Resetting it to -1 prevents a second
    // close and lets take_inhibitor work again.
    close(inhibitor);
    inhibitor = -1;
  }

  // Copies the observers under the lock and runs them without it, so an observer can add another
  // without a deadlock. One added during the run first hears the next event. The guard around each
  // block keeps a panic from skipping the rest.
  void post(WorkspaceEvent event) {
    std::vector<std::function<void()>> blocks;
    {
      std::lock_guard lock(mutex);
      auto [first, last] = observers.equal_range(event);
      for (auto it = first; it != last; ++it) blocks.push_back(it->second);
    }
    for (auto& block : blocks) kestrova_core::guard_thread(block);
  }

  void on_manager_signal(std::string_view member, bool starting) {
    const bool sleep = member == "PrepareForSleep";
    if (starting) {
      // The observers must return before the release, because the computer may go down right after
      // it.
      post(sleep ? WorkspaceEvent::will_sleep : WorkspaceEvent::will_power_off);
      release_inhibitor();
      return;
    }
    // Resumed, or the shutdown was called off: guard the next one.
    take_inhibitor();
    // A shutdown called off renews the inhibitor but posts no event.
    if (sleep) post(WorkspaceEvent::session_did_become_active);
  }

  void on_session_properties(GVariant* parameters) {
    const gchar* interface = nullptr;
    GVariant* changed = nullptr;
    // The "@" form hands over a new reference, which `owned` releases, while "&s" only borrows the
    // string. The list of invalidated properties is skipped.
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
    bus::Variant owned(changed);
    gboolean active = FALSE;
    // Changes to other properties also arrive here and are ignored; a change set with Active false
    // posts the resigned event.
    if (std::string_view(interface) != kSessionInterface ||
        !g_variant_lookup(changed, "Active", "b", &active))
      return;
    post(active ? WorkspaceEvent::session_did_become_active
                : WorkspaceEvent::session_did_resign_active);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* member, GVariant* parameters, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::string_view name(member);
    // The type is checked first because g_variant_get requires a format that matches the value.
    if ((name == "PrepareForSleep" || name == "PrepareForShutdown") &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
      gboolean starting = FALSE;
      g_variant_get(parameters, "(b)", &starting);
      state->on_manager_signal(name, starting);
    } else if (name == "PropertiesChanged" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
      state->on_session_properties(parameters);
    }
  }

  // On the loop's thread: nothing is delivered after this.
  void stop() {
    // Unsubscribing needs the connection, so that is dropped last.
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection.get(), id);
    subscriptions.clear();
    release_inhibitor();
    connection.reset();
  }
};

LogindWorkspace::LogindWorkspace(std::optional<std::string> address)
    : state_(std::make_unique<State>()) {
  state_->address = std::move(address);
}

LogindWorkspace::~LogindWorkspace() {
  // There is no loop when nobody ever observed or the connection failed.
  if (!state_->loop) return;
  // The capture is a plain pointer; it stays valid because resetting the loop waits for this work
  // before the state is destroyed.
  state_->loop->post([state = state_.get()] { state->stop(); });
  state_->loop.reset();
}

void LogindWorkspace::add_observer(WorkspaceEvent event, std::function<void()> block) {
  // Callers arriving during the first start wait here until it is done, so `live` is settled when
  // they read it.
  std::call_once(state_->started, [this] { state_->start(); });
  if (!state_->live) return;
  // Signals may already be arriving on the loop's thread, so the map needs the lock even for the
  // first observer.
  std::lock_guard lock(state_->mutex);
  state_->observers.emplace(event, std::move(block));
}

}  // namespace kestrova_platform::os
