#include "support/fake_desktop.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kestrova_test {
namespace {

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  </interface>
</node>)xml";

constexpr const char* kNotificationsXml = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)xml";

// A busy machine can keep the program's main loop from answering for a while.
constexpr int kCallMs = 30000;

guint register_object(kestrova_platform::os::bus::Loop& loop, GDBusConnection* connection, const char* xml,
                      const char* path, GDBusInterfaceMethodCallFunc on_call, gpointer data) {
  return loop.call<guint>([&] {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable empty{};
    GDBusInterfaceVTable vtable = empty;
    vtable.method_call = on_call;
    // GIO copies the table.
    const guint id =
        g_dbus_connection_register_object(connection, path, node->interfaces[0], &vtable, data, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    return id;
  });
}

}  // namespace

FakeTrayHost::FakeTrayHost(const std::string& address)
    : name_(address, "org.kde.StatusNotifierWatcher"), loop_(std::make_unique<kestrova_platform::os::bus::Loop>()) {
  if (!name_.connection()) return;
  registration_ = register_object(*loop_, name_.connection(), kWatcherXml, "/StatusNotifierWatcher", on_call, this);
  EXPECT_NE(registration_, 0u) << "cannot register the fake tray host";
}

FakeTrayHost::~FakeTrayHost() {
  if (registration_) loop_->post([this] { g_dbus_connection_unregister_object(name_.connection(), registration_); });
  loop_.reset();
}

void FakeTrayHost::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeTrayHost*>(data);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    std::lock_guard lock(self->mutex_);
    // An item names its bus name, or only its path (then the sender is the bus name).
    self->item_ = service[0] == '/' ? std::string(sender) : std::string(service);
    ++self->registrations_;
    self->changed_.notify_all();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

std::optional<std::string> FakeTrayHost::wait_item(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [this] { return item_.has_value(); });
  return item_;
}

bool FakeTrayHost::wait_registrations(std::size_t count, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return registrations_ >= count; });
}

bool FakeTrayHost::activate(int x, int y) {
  const auto item = wait_item(std::chrono::milliseconds(0));
  if (!item) return false;
  GVariant* reply = g_dbus_connection_call_sync(name_.connection(), item->c_str(), "/StatusNotifierItem",
                                                "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", x, y),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

std::optional<std::string> FakeTrayHost::text_property(const std::string& name) {
  const auto item = wait_item(std::chrono::milliseconds(0));
  if (!item) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      name_.connection(), item->c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    text = g_variant_get_string(value, nullptr);
  } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const gchar* title = nullptr;
    g_variant_get_child(value, 2, "&s", &title);
    text = title;
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::vector<FakeTrayHost::Entry> FakeTrayHost::layout() {
  std::vector<Entry> entries;
  const auto item = wait_item(std::chrono::milliseconds(0));
  if (!item) return entries;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      name_.connection(), item->c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
  if (!reply) {
    layout_error_ = error ? error->message : "no reply";
    if (error) g_error_free(error);
    return entries;
  }
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Entry entry{};
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    if (g_variant_lookup(properties, "type", "&s", &type)) entry.separator = std::string_view(type) == "separator";
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

std::vector<std::string> FakeTrayHost::menu_labels() {
  std::vector<std::string> labels;
  for (const auto& entry : layout()) labels.push_back(entry.separator ? "---" : entry.label);
  return labels;
}

bool FakeTrayHost::click(const std::string& label) {
  // The menu is rebuilt after every view; a layout read between two rebuilds can miss the
  // item, so look again until it shows or the bound runs out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallMs);
  do {
    const auto item = wait_item(std::chrono::milliseconds(0));
    for (const auto& entry : layout()) {
      if (!item || entry.separator || entry.label != label) continue;
      GVariant* reply = g_dbus_connection_call_sync(
          name_.connection(), item->c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
          kCallMs, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
      return reply != nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

FakeNotificationServer::FakeNotificationServer(const std::string& address)
    : name_(address, "org.freedesktop.Notifications"), loop_(std::make_unique<kestrova_platform::os::bus::Loop>()) {
  if (!name_.connection()) return;
  registration_ =
      register_object(*loop_, name_.connection(), kNotificationsXml, "/org/freedesktop/Notifications", on_call, this);
  EXPECT_NE(registration_, 0u) << "cannot register the fake notification server";
}

FakeNotificationServer::~FakeNotificationServer() {
  if (registration_) loop_->post([this] { g_dbus_connection_unregister_object(name_.connection(), registration_); });
  loop_.reset();
}

void FakeNotificationServer::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeNotificationServer*>(data);
  const std::string_view name = method;
  if (name == "Notify") {
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    std::lock_guard lock(self->mutex_);
    self->shown_.push_back({summary, body});
    self->changed_.notify_all();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", guint32(self->shown_.size())));
  } else if (name == "GetCapabilities") {
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "kestrova", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

std::vector<FakeNotificationServer::Shown> FakeNotificationServer::wait_shown(std::size_t count,
                                                                              std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return shown_.size() >= count; });
  return shown_;
}

}  // namespace kestrova_test
