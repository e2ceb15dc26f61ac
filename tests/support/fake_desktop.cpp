/*
 * Plays three desktop services on a test bus: the tray's watcher, the notification server and the
 * settings portal. Each fake takes the service's bus name, then registers an object whose handlers
 * GIO calls with the fake itself as user data. Handlers record what programs send or answer from
 * stored state, and tests read or wait for it from their own thread. The tray fake also acts as
 * the host: it builds a client for the registered item to read its properties, open its menu and
 * click.
 */
#include "support/fake_desktop.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kestrova_test {
namespace {

// GIO checks incoming calls against this description before it invokes a handler. A method not
// declared here, or arguments of other types, never reach on_call, which is why the handlers
// unpack parameters without checking their types.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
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

constexpr const char* kSettingsPortalXml = R"xml(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)xml";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// GIO runs an object's handlers in the thread-default main context of the thread that registers
// it, so the registration itself is made through the loop. Only the first interface in `xml` is
// registered, and the text must parse, as the node is used unchecked. The result is 0 when
// registration fails.
guint register_object(kestrova_platform::os::bus::Loop& loop, GDBusConnection* connection, const char* xml,
                      const char* path, GDBusInterfaceMethodCallFunc on_call, gpointer data,
                      GDBusInterfaceGetPropertyFunc on_get = nullptr) {
  return loop.call<guint>([&] {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable empty{};
    GDBusInterfaceVTable vtable = empty;
    vtable.method_call = on_call;
    vtable.get_property = on_get;
    // GIO copies the table.
    const guint id =
        g_dbus_connection_register_object(connection, path, node->interfaces[0], &vtable, data, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the node can be
    // released here.
    g_dbus_node_info_unref(node);
    return id;
  });
}

}  // namespace

FakeTrayHost::FakeTrayHost(const std::string& address)
    : name_(address, "org.kde.StatusNotifierWatcher"), loop_(std::make_unique<kestrova_platform::os::bus::Loop>()) {
  // Without a connection registration_ is not set here, and nothing is put on the bus.
  if (!name_.connection()) return;
  registration_ =
      register_object(*loop_, name_.connection(), kWatcherXml, "/StatusNotifierWatcher", on_call, this, on_get);
  // A failure marks the current test as failed, but construction still completes.
  EXPECT_NE(registration_, 0u) << "cannot register the fake tray host";
}

// The object is unregistered through the loop it was registered on. The loop is then destroyed
// explicitly, before the language destroys the other members, because the handlers use the mutex
// and the records.
FakeTrayHost::~FakeTrayHost() {
  if (registration_) loop_->post([this] { g_dbus_connection_unregister_object(name_.connection(), registration_); });
  loop_.reset();
}

void FakeTrayHost::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeTrayHost*>(data);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    // The &s format borrows the string from `parameters`, so it is copied before the call ends.
    g_variant_get(parameters, "(&s)", &service);
    std::lock_guard lock(self->mutex_);
    // An item names its bus name, or only its path (then the sender is the bus name).
    self->item_ = service[0] == '/' ? std::string(sender) : std::string(service);
    ++self->registrations_;
    // While items are being dropped, a registration is still counted and answered as usual, but
    // the item does not appear in the watcher's list.
    self->listed_ = !self->dropping_;
    self->changed_.notify_all();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeTrayHost::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data) {
  auto* self = static_cast<FakeTrayHost*>(data);
  std::lock_guard lock(self->mutex_);
  if (std::string_view(property) == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(true);
  // The other declared property is the list of items, which holds at most one entry: the latest
  // item, if it is listed.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  if (self->listed_ && self->item_) g_variant_builder_add(&items, "s", self->item_->c_str());
  return g_variant_builder_end(&items);
}

// Switching dropping off does not bring the item back into the list; it has to register again.
void FakeTrayHost::drop_items(bool dropping) {
  std::lock_guard lock(mutex_);
  dropping_ = dropping;
  if (dropping) listed_ = false;
}

// Only the listing is forgotten. item_ stays, so client() can still reach the item afterwards.
void FakeTrayHost::forget_item() {
  std::string item;
  {
    std::lock_guard lock(mutex_);
    listed_ = false;
    item = item_.value_or("");
  }
  // The signal goes out after the mutex is released, on a copy of the name taken under it.
  g_dbus_connection_emit_signal(name_.connection(), nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                "StatusNotifierItemUnregistered", g_variant_new("(s)", item.c_str()), nullptr);
}

std::size_t FakeTrayHost::registrations() {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::optional<Rgb> FakeTrayHost::pixmap_colour() {
  auto item = client();
  return item ? item->pixmap_colour() : std::nullopt;
}

std::optional<TrayItemClient::Pixmap> FakeTrayHost::pixmap() {
  auto item = client();
  return item ? item->pixmap() : std::nullopt;
}

// Returns the latest item, or none if the time runs out first.
std::optional<std::string> FakeTrayHost::wait_item(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [this] { return item_.has_value(); });
  return item_;
}

// The count includes earlier registrations, so a test waiting for a new one should read
// registrations() first and wait for that number plus one.
bool FakeTrayHost::wait_registrations(std::size_t count, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return registrations_ >= count; });
}

// A wait of 0 ms only looks at the present state. A client is built for each request, so after an
// item registers again under another name the next request goes to the new one.
std::optional<TrayItemClient> FakeTrayHost::client() {
  const auto item = wait_item(std::chrono::milliseconds(0));
  if (!item) return std::nullopt;
  return TrayItemClient(name_.connection(), *item);
}

bool FakeTrayHost::activate(int x, int y) {
  auto item = client();
  return item && item->activate(x, y);
}

std::optional<std::string> FakeTrayHost::text_property(const std::string& name) {
  auto item = client();
  return item ? item->text_property(name) : std::nullopt;
}

std::vector<std::string> FakeTrayHost::menu_labels() {
  auto item = client();
  if (!item) return {};
  auto labels = item->menu_labels();
  // The client lives only for this call, so its layout error is copied out for later reading. When
  // there is no item the previous error is left in place.
  layout_error_ = item->layout_error();
  return labels;
}

bool FakeTrayHost::click(const std::string& label) {
  auto item = client();
  return item && item->click(label);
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
    // Arguments 3 and 4 of Notify are the summary and the body, after the application name, the
    // replaced id and the icon. The replaced id is not looked at, so an update is recorded as one
    // more notification.
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    std::lock_guard lock(self->mutex_);
    self->shown_.push_back({summary, body});
    self->changed_.notify_all();
    // The new length of the list serves as the id, so the first notification gets 1 and the second
    // 2. The lock is still held here, so no other entry can change the length in between.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", guint32(self->shown_.size())));
  } else if (name == "GetCapabilities") {
    // The ^as format needs an array that ends in null.
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "kestrova", "1", "1.2"));
  } else {
    // CloseNotification ends up here: it gets an empty reply, and the notification remains in
    // shown_.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// Returns the whole list, which may be longer than `count`, or shorter after a timeout.
std::vector<FakeNotificationServer::Shown> FakeNotificationServer::wait_shown(std::size_t count,
                                                                              std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return shown_.size() >= count; });
  return shown_;
}

FakeSettingsPortal::FakeSettingsPortal(const std::string& address, std::uint32_t colour_scheme)
    : name_(address, "org.freedesktop.portal.Desktop"),
      colour_scheme_(colour_scheme),
      loop_(std::make_unique<kestrova_platform::os::bus::Loop>()) {
  if (!name_.connection()) return;
  // colour_scheme_ is already initialised when the object appears, so the very first Read gets the
  // requested value.
  registration_ = register_object(*loop_, name_.connection(), kSettingsPortalXml, kPortalPath, on_call, this);
  EXPECT_NE(registration_, 0u) << "cannot register the fake settings portal";
}

FakeSettingsPortal::~FakeSettingsPortal() {
  if (registration_) loop_->post([this] { g_dbus_connection_unregister_object(name_.connection(), registration_); });
  loop_.reset();
}

void FakeSettingsPortal::set_colour_scheme(std::uint32_t colour_scheme) {
  // The value is stored before the signal is sent, so a program that answers the signal with a
  // Read gets the new value. The handler may read it from the loop's thread at the same moment,
  // hence the atomic.
  colour_scheme_ = colour_scheme;
  g_dbus_connection_emit_signal(name_.connection(), nullptr, kPortalPath, "org.freedesktop.portal.Settings",
                                "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                              g_variant_new_uint32(colour_scheme)),
                                nullptr);
}

// The method name is not examined, because Read is the only method the interface declares.
void FakeSettingsPortal::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeSettingsPortal*>(data);
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  g_variant_get(parameters, "(&s&s)", &space, &key);
  if (std::string_view(space) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  // The number is wrapped in two variants, one made explicitly and one by the v format, as the
  // portal's Read method does. SettingChanged carries just one, so a client has to unwrap the two
  // differently.
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(self->colour_scheme_.load()))));
}

}  // namespace kestrova_test
