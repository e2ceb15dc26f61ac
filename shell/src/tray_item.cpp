#include "kestrova_shell/tray_item.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include "kestrova_core/log.hpp"
#include "kestrova_core/os/bundle.hpp"
#include "kestrova_core/panic.hpp"

namespace kestrova_shell {
namespace {

constexpr std::string_view kTarget = "kestrova_app::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The item's id with the dbusmenu items: which of the program's menu ids an item stands for.
constexpr const char* kItemIdKey = "kestrova-item-id";
// The bundle's icon theme, below the bundle folder.
constexpr const char* kBundleIconTheme = "Contents/Resources/icons";
// A tray host may drop an item it has accepted (GNOME's AppIndicator extension does when the
// item's name owner is slow to show on a busy machine): this long after registering, the item
// looks itself up in the watcher's list and registers again if it is missing, this many times
// in all.
constexpr guint kRegistrationCheckSeconds = 5;
constexpr int kRegistrationAttempts = 3;
// The pixmap's glyph colour for dark and for light panels.
constexpr std::uint8_t kDarkPanelGlyph = 0xff;
constexpr std::uint8_t kLightPanelGlyph = 0x00;

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

// Menu texts mark access keys with "_"; the program's texts mean the character itself.
std::string escape_mnemonics(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> bundled_icon_theme() {
  const auto executable = kestrova_core::os::executable_path();
  if (!executable) return std::nullopt;
  const auto bundle = kestrova_core::os::bundle_path(*executable);
  if (!bundle) return std::nullopt;
  const std::filesystem::path theme = *bundle / kBundleIconTheme;
  std::error_code error;
  if (!std::filesystem::is_regular_file(theme / kIconFile, error)) return std::nullopt;
  return theme;
}

TrayItem::TrayItem(std::span<const std::uint8_t> icon_png, std::optional<std::filesystem::path> icon_theme,
                   std::string tooltip, std::function<void(std::optional<std::pair<int, int>>)> on_activate,
                   std::function<void(const std::string&)> on_menu)
    : icon_png_(icon_png),
      icon_theme_(std::move(icon_theme)),
      tooltip_(std::move(tooltip)),
      on_activate_(std::move(on_activate)),
      on_menu_(std::move(on_menu)) {}

TrayItem::~TrayItem() {
  if (check_) g_source_remove(check_);
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (watch_) g_bus_unwatch_name(watch_);
  if (owner_) g_bus_unown_name(owner_);
  if (registration_ && connection_) g_dbus_connection_unregister_object(connection_, registration_);
  if (menu_server_) g_object_unref(menu_server_);
  if (menu_root_) g_object_unref(menu_root_);
  if (connection_) g_object_unref(connection_);
}

std::optional<std::string> TrayItem::start(GDBusConnection* bus) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  const bool decoded = loader && gdk_pixbuf_loader_write(loader, icon_png_.data(), icon_png_.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, &error);
  if (!decoded) {
    std::string text = error ? error->message : "the tray icon could not be decoded";
    if (error) g_error_free(error);
    if (loader) g_object_unref(loader);
    return text;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  glyph_.width = gdk_pixbuf_get_width(pixbuf);
  glyph_.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // The glyph is its coverage alone: its colour is the panel's to choose.
  for (int y = 0; y < glyph_.height; ++y)
    for (int x = 0; x < glyph_.width; ++x)
      glyph_.alpha.push_back(channels == 4 ? pixels[y * stride + x * channels + 3] : 255);
  g_object_unref(loader);

  if (!bus) {
    KLOG_WARN(kTarget, "no session bus: running without a tray icon");
    return std::nullopt;
  }
  connection_ = G_DBUS_CONNECTION(g_object_ref(bus));
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable kVTable = {on_method, on_get, nullptr, {}};
  registration_ = g_dbus_connection_register_object(connection_, kItemPath, node->interfaces[0], &kVTable, this,
                                                    nullptr, nullptr);
  g_dbus_node_info_unref(node);
  menu_server_ = dbusmenu_server_new(kMenuPath);
  menu_root_ = dbusmenu_menuitem_new();
  dbusmenu_server_set_root(menu_server_, menu_root_);

  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  // The watcher is told of the item once both hold: the item owns its name (a host asking
  // before that finds nobody behind it and drops the item) and a watcher is there.
  owner_ = g_bus_own_name_on_connection(
      connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* tray = static_cast<TrayItem*>(self);
        tray->named_ = true;
        if (tray->watched_) tray->register_with_watcher();
      },
      nullptr, this, nullptr);
  watch_ = g_bus_watch_name_on_connection(
      connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* tray = static_cast<TrayItem*>(self);
        tray->watched_ = true;
        if (tray->named_) tray->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<TrayItem*>(self)->watched_ = false;
        static bool told = false;
        if (!told) KLOG_INFO(kTarget, "no tray host (StatusNotifierWatcher) on the session bus");
        told = true;
      },
      this, nullptr);
  return std::nullopt;
}

void TrayItem::register_with_watcher() {
  g_dbus_connection_call(connection_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                         +[](GObject* source, GAsyncResult* result, gpointer self) {
                           GError* error = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (reply) g_variant_unref(reply);
                           if (error) {
                             if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                               KLOG_WARN(kTarget, "the tray host refused the icon", {"error", error->message});
                             g_error_free(error);
                             return;
                           }
                           auto* tray = static_cast<TrayItem*>(self);
                           if (tray->check_) g_source_remove(tray->check_);
                           tray->check_ = g_timeout_add_seconds(kRegistrationCheckSeconds, check_registration, tray);
                         },
                         this);
}

gboolean TrayItem::check_registration(gpointer self) {
  auto* tray = static_cast<TrayItem*>(self);
  tray->check_ = 0;
  if (!tray->watched_) return G_SOURCE_REMOVE;
  g_dbus_connection_call(
      tray->connection_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, tray->cancellable_,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        // A watcher that does not list its items cannot tell: the registration stands.
        if (!reply) return;
        GVariant* items = nullptr;
        g_variant_get(reply, "(v)", &items);
        auto* tray = static_cast<TrayItem*>(self);
        bool listed = !g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY);
        for (gsize i = 0; !listed && i < g_variant_n_children(items); ++i) {
          const gchar* item = nullptr;
          g_variant_get_child(items, i, "&s", &item);
          // Watchers list an item by its name, some with its object path after it.
          listed = std::string_view(item).starts_with(tray->bus_name_);
        }
        g_variant_unref(items);
        g_variant_unref(reply);
        if (listed || ++tray->registrations_ >= kRegistrationAttempts) return;
        KLOG_INFO(kTarget, "the tray host dropped the icon; registering it again");
        tray->register_with_watcher();
      },
      tray);
  return G_SOURCE_REMOVE;
}

void TrayItem::signal(const char* name, GVariant* parameters) {
  if (!connection_) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, name, parameters, nullptr);
}

void TrayItem::set_title(const std::optional<std::string>& title) {
  title_ = title.value_or("");
  signal("XAyatanaNewLabel", g_variant_new("(ss)", title_.c_str(), ""));
}

void TrayItem::set_tooltip(const std::string& tooltip) {
  tooltip_ = tooltip;
  signal("NewToolTip", nullptr);
}

void TrayItem::set_dark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  signal("NewIcon", nullptr);
  signal("NewToolTip", nullptr);
}

bool TrayItem::host_present() const {
  if (!connection_) return false;
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = false;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

void TrayItem::set_menu(const kestrova_app::run::TrayMenu& menu) {
  if (!menu_server_) return;
  // One root for the item's life (hosts ask for the layout below its id); each menu replaces
  // its children.
  DbusmenuMenuitem* root = menu_root_;
  GList* old = dbusmenu_menuitem_take_children(root);
  g_list_free_full(old, g_object_unref);
  for (const auto& entry : menu.entries) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.separator()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, escape_mnemonics(entry.text).c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* chosen, guint, gpointer self) {
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), kItemIdKey));
                         auto* tray = static_cast<TrayItem*>(self);
                         const std::string owned = id ? id : "";
                         kestrova_core::guard_thread([&] { tray->on_menu_(owned); });
                       }),
                       this);
    }
    dbusmenu_menuitem_child_append(root, item);
    g_object_unref(item);
  }
}

GVariant* TrayItem::pixmaps() const {
  const std::uint8_t colour = dark_ ? kDarkPanelGlyph : kLightPanelGlyph;
  // ARGB32 in network byte order, as the item's pixmaps are read.
  std::vector<std::uint8_t> argb;
  argb.reserve(glyph_.alpha.size() * 4);
  for (const std::uint8_t alpha : glyph_.alpha) argb.insert(argb.end(), {alpha, colour, colour, colour});
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  g_variant_builder_add(&builder, "(ii@ay)", glyph_.width, glyph_.height, bytes);
  return g_variant_builder_end(&builder);
}

GVariant* TrayItem::property(const char* name) const {
  const std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string("kestrova");
  if (n == "Title") return g_variant_new_string("Kestrova");
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "IconName") return g_variant_new_string(icon_theme_ ? kIconName : "");
  if (n == "IconThemePath") return g_variant_new_string(icon_theme_ ? icon_theme_->c_str() : "");
  if (n == "IconPixmap") return pixmaps();
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps(), tooltip_.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(false);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  if (n == "XAyatanaLabel") return g_variant_new_string(title_.c_str());
  if (n == "XAyatanaLabelGuide") return g_variant_new_string("");
  return nullptr;
}

GVariant* TrayItem::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError** error, gpointer self) {
  GVariant* value = static_cast<TrayItem*>(self)->property(property);
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

void TrayItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto* tray = static_cast<TrayItem*>(self);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string_view(method) != "Activate") return;
  gint32 x = 0;
  gint32 y = 0;
  g_variant_get(parameters, "(ii)", &x, &y);
  std::optional<std::pair<int, int>> point;
  if (x != 0 || y != 0) point = std::pair{int(x), int(y)};
  kestrova_core::guard_thread([&] { tray->on_activate_(point); });
}

}  // namespace kestrova_shell
