/*
 * The constructor registers a manager object on the private bus, and on_call then answers clients
 * on the loop's context while the test emits signals and reads the records from its own thread.
 * The mutex guards those records and the descriptor of the latest inhibitor, which both sides use.
 * For an inhibitor the client receives the write end of a pipe and the fake keeps the read end, so
 * a release shows up as end of file without any further bus call.
 */
#include "support/fake_logind.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kestrova_test {
namespace {

constexpr const char* kManagerXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
    <signal name="PrepareForShutdown"><arg type="b"/></signal>
  </interface>
</node>)";

constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

// Builds the arguments of PropertiesChanged: the interface, one changed property with its value,
// and a null builder that stands for an empty list of invalidated names.
GVariant* properties_changed(const char* property, bool value) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", property, g_variant_new_boolean(value));
  return g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr);
}

}  // namespace

FakeLogind::FakeLogind(const std::string& address)
    : name_(address, "org.freedesktop.login1"),
      loop_(std::make_unique<kestrova_platform::os::bus::Loop>()) {
  if (!name_.connection()) return;
  // Method calls arrive on the context the object was registered from: the loop's.
  const bool registered = loop_->call<bool>([this] {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(name_.connection(), kManagerPath,
                                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can go at once.
    g_dbus_node_info_unref(node);
    return registration_ != 0;
  });
  EXPECT_TRUE(registered) << "cannot register the fake logind";
}

FakeLogind::~FakeLogind() {
  // The object is unregistered on the loop it was registered from. The loop is then destroyed
  // before the descriptor is closed, because on_call replaces that descriptor.
  if (registration_)
    loop_->post([this] { g_dbus_connection_unregister_object(name_.connection(), registration_); });
  loop_.reset();
  if (inhibitor_read_ >= 0) close(inhibitor_read_);
}

void FakeLogind::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeLogind*>(data);
  const std::string name(method);
  if (name == "GetSession") {
    const gchar* session = nullptr;
    g_variant_get(parameters, "(&s)", &session);
    {
      std::lock_guard lock(self->mutex_);
      self->session_requests_.push_back(session);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
    return;
  }
  // GDBus passes on only methods declared in kManagerXml with matching argument types, so whatever
  // is not GetSession is Inhibit with its four strings.
  const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
  int ends[2];
  // Close-on-exec keeps a child process from inheriting the write end, which would hold the
  // inhibitor open after the client let go.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new();
  const gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
  // The list holds a duplicate of the write end. Without closing this original, the fake itself
  // would keep the pipe open and no release would ever be seen.
  close(ends[1]);
  {
    std::lock_guard lock(self->mutex_);
    self->inhibits_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
    // Only the newest inhibitor is watched: a second Inhibit closes the read end of the first,
    // whose release can then no longer be observed.
    if (self->inhibitor_read_ >= 0) close(self->inhibitor_read_);
    self->inhibitor_read_ = ends[0];
  }
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
  // The reply holds its own reference to the list. Dropping this one lets the duplicate close once
  // the message is done with, leaving the client's copy.
  g_object_unref(fds);
}

// Broadcasts the signal, as no destination is given, and takes over the floating parameters, so
// callers must not free them. A failure to emit fails the test without ending it.
void FakeLogind::emit(const char* path, const char* interface, const char* member, GVariant* parameters) {
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(name_.connection(), nullptr, path, interface, member, parameters,
                                     &error)) {
    ADD_FAILURE() << "emitting " << member << ": " << error->message;
    g_clear_error(&error);
  }
}

void FakeLogind::prepare_for_sleep(bool starting) {
  emit(kManagerPath, kManagerInterface, "PrepareForSleep", g_variant_new("(b)", starting));
}

void FakeLogind::prepare_for_shutdown(bool starting) {
  emit(kManagerPath, kManagerInterface, "PrepareForShutdown", g_variant_new("(b)", starting));
}

void FakeLogind::set_active(bool active) {
  emit(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       properties_changed("Active", active));
}

void FakeLogind::change_other_property() {
  emit(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       properties_changed("IdleHint", true));
}

std::vector<std::string> FakeLogind::inhibits() const {
  std::lock_guard lock(mutex_);
  return inhibits_;
}

std::vector<std::string> FakeLogind::session_requests() const {
  std::lock_guard lock(mutex_);
  return session_requests_;
}

// A wait of zero makes poll return at once, so this samples the present state.
bool FakeLogind::inhibitor_held() const { return !wait_released(std::chrono::milliseconds(0)); }

bool FakeLogind::wait_released(std::chrono::milliseconds wait) const {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    fd = inhibitor_read_;
  }
  // Before the first Inhibit there is nothing to hold, which counts as released; inhibitor_held is
  // then false.
  if (fd < 0) return true;
  // The read end turns readable (at end of file) once every copy of the write end is closed.
  pollfd released{fd, POLLIN, 0};
  return poll(&released, 1, static_cast<int>(wait.count())) == 1;
}

}  // namespace kestrova_test
