#include "kestrova_shell/tray_item.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <algorithm>
#include <cmath>
#include <utility>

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
// The pixmap's glyph colour for dark and for light panels; its outline takes the other one.
constexpr std::uint8_t kDarkPanelGlyph = 0xff;
constexpr std::uint8_t kLightPanelGlyph = 0x00;
// How far the outline reaches beyond the glyph, in the glyph's pixels (44 across): about one
// pixel at the size trays draw it.
constexpr int kOutlineWidth = 2;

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
                   std::function<void(const std::string&)> on_menu, RegistrationTimes times,
                   IconTimes icon_times)
    : icon_png_(icon_png),
      icon_theme_(std::move(icon_theme)),
      icon_times_(icon_times),
      tooltip_(std::move(tooltip)),
      on_activate_(std::move(on_activate)),
      on_menu_(std::move(on_menu)),
      times_(times),
      wait_(times.first_check) {}

TrayItem::~TrayItem() {
  cancel_check();
  if (tell_) g_source_remove(tell_);
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (watch_) g_bus_unwatch_name(watch_);
  if (unregistered_) g_dbus_connection_signal_unsubscribe(connection_, unregistered_);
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
  // The glyph is its coverage alone: its colour is the panel's to choose. Around it, room for
  // its outline.
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  glyph_ = outlined(width, height, [&](int x, int y) {
    return channels == 4 ? pixels[y * stride + x * channels + 3] : std::uint8_t(255);
  });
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

  // The item registers by its object path, so a host knows it by the connection's own name
  // alone. A well-known name would be a second name for the same item: GNOME's AppIndicator
  // extension then watches that name too, and when its watch reports the name a moment after
  // the host has read the item's properties, it forgets them and fails to read them again
  // ("Argument two may not be null"), leaving the icon out of the bar.
  unique_name_ = g_dbus_connection_get_unique_name(connection_);
  unregistered_ = g_dbus_connection_signal_subscribe(
      connection_, kWatcherName, kWatcherName, "StatusNotifierItemUnregistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
          gpointer self) {
        auto* tray = static_cast<TrayItem*>(self);
        const gchar* item = nullptr;
        g_variant_get(parameters, "(&s)", &item);
        if (tray->names_this_item(item)) tray->schedule_check();
      },
      this, nullptr);
  // Every owner of the watcher's name is a new host that has to be told of the item: the
  // watcher appears, or another process takes its name over (NameOwnerChanged).
  watch_ = g_bus_watch_name_on_connection(
      connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
        auto* tray = static_cast<TrayItem*>(self);
        if (tray->watcher_owner_ == owner) return;
        tray->watcher_owner_ = owner;
        tray->wait_ = tray->times_.first_check;
        tray->refusal_told_ = false;
        tray->cancel_check();
        tray->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* tray = static_cast<TrayItem*>(self);
        tray->watcher_owner_.clear();
        tray->cancel_check();
        static bool told = false;
        if (!told) KLOG_INFO(kTarget, "no tray host (StatusNotifierWatcher) on the session bus");
        told = true;
      },
      this, nullptr);
  return std::nullopt;
}

void TrayItem::register_with_watcher() {
  g_dbus_connection_call(connection_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                         +[](GObject* source, GAsyncResult* result, gpointer self) {
                           GError* error = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (reply) g_variant_unref(reply);
                           if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                             g_error_free(error);
                             return;
                           }
                           auto* tray = static_cast<TrayItem*>(self);
                           if (error) {
                             // Told once for each host; the item goes on trying.
                             if (!std::exchange(tray->refusal_told_, true))
                               KLOG_WARN(kTarget, "the tray host refused the icon", {"error", error->message});
                             g_error_free(error);
                           }
                           tray->schedule_check();
                         },
                         this);
}

void TrayItem::schedule_check() {
  if (check_ || watcher_owner_.empty()) return;
  check_ = g_timeout_add(guint(wait_.count()), check_registration, this);
}

void TrayItem::cancel_check() {
  if (check_) g_source_remove(check_);
  check_ = 0;
}

bool TrayItem::names_this_item(std::string_view item) const {
  // Watchers list an item by its connection's name, some with its object path after it
  // ("/StatusNotifierItem") or "@" and the path.
  if (!item.starts_with(unique_name_)) return false;
  const std::string_view rest = item.substr(unique_name_.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '@';
}

gboolean TrayItem::check_registration(gpointer self) {
  auto* tray = static_cast<TrayItem*>(self);
  tray->check_ = 0;
  if (tray->watcher_owner_.empty()) return G_SOURCE_REMOVE;
  g_dbus_connection_call(
      tray->connection_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, tray->cancellable_,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
          // A watcher that does not list its items cannot tell: the registration stands.
          g_error_free(error);
          return;
        }
        GVariant* items = nullptr;
        g_variant_get(reply, "(v)", &items);
        auto* tray = static_cast<TrayItem*>(self);
        bool listed = !g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY);
        for (gsize i = 0; !listed && i < g_variant_n_children(items); ++i) {
          const gchar* item = nullptr;
          g_variant_get_child(items, i, "&s", &item);
          listed = tray->names_this_item(item);
        }
        g_variant_unref(items);
        g_variant_unref(reply);
        if (listed) {
          tray->wait_ = tray->times_.first_check;
          return;
        }
        // Each further attempt waits twice as long, up to the longest wait, for as long as the
        // host does not list the item.
        tray->wait_ = std::min(tray->wait_ * 2, tray->times_.longest_wait);
        KLOG_INFO(kTarget, "the tray host does not list the icon; registering it again");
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
  if (watcher_owner_.empty()) {
    picture_dark_ = dark_;
    return;
  }
  // Each switch waits the whole time again: a desktop going back and forth settles once. Hosts
  // are told even when it settles where it was: they loaded the icon at each switch.
  tell_at_ = std::chrono::milliseconds(0);
  schedule_tell(icon_times_.settle);
}

void TrayItem::schedule_tell(std::chrono::milliseconds since_switch) {
  if (tell_) g_source_remove(tell_);
  tell_ = g_timeout_add(guint((since_switch - tell_at_).count()), tell_picture, this);
  tell_at_ = since_switch;
}

gboolean TrayItem::tell_picture(gpointer self) {
  auto* tray = static_cast<TrayItem*>(self);
  tray->tell_ = 0;
  const bool changed = tray->picture_dark_ != tray->dark_;
  tray->picture_dark_ = tray->dark_;
  tray->signal("NewIcon", nullptr);
  if (changed) tray->signal("NewToolTip", nullptr);
  const auto next = tray->tell_at_ * 2;
  if (next > tray->tell_at_ && next <= tray->icon_times_.last) tray->schedule_tell(next);
  return G_SOURCE_REMOVE;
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

namespace {

// Whether the root's items stand for these entries, in this order: the same separators and
// the same ids.
bool same_entries(GList* items, const std::vector<kestrova_app::run::TrayMenuEntry>& entries) {
  std::size_t at = 0;
  for (; items != nullptr; items = items->next, ++at) {
    if (at == entries.size()) return false;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(items->data), kItemIdKey));
    if (entries[at].id != (id ? id : "")) return false;
  }
  return at == entries.size();
}

}  // namespace

void TrayItem::set_menu(const kestrova_app::run::TrayMenu& menu) {
  if (!menu_server_) return;
  // One root for the item's life (hosts ask for the layout below its id).
  DbusmenuMenuitem* root = menu_root_;
  // A menu with the same entries (a new title, a level, an item enabled) changes its items in
  // place, so that they keep their dbusmenu ids: a host that read the menu before the change
  // (it is open, or the click is on its way) still reaches the item the user chose; a click
  // naming an id the menu no longer has is refused, and "Quit" would do nothing.
  if (same_entries(dbusmenu_menuitem_get_children(root), menu.entries)) {
    std::size_t at = 0;
    for (GList* items = dbusmenu_menuitem_get_children(root); items != nullptr; items = items->next, ++at) {
      const auto& entry = menu.entries[at];
      if (entry.separator()) continue;
      auto* item = static_cast<DbusmenuMenuitem*>(items->data);
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, escape_mnemonics(entry.text).c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
    }
    return;
  }
  // Other entries replace the children.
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

TrayItem::Glyph TrayItem::outlined(int width, int height, const std::function<std::uint8_t(int, int)>& coverage) {
  Glyph glyph;
  glyph.width = width + 2 * kOutlineWidth;
  glyph.height = height + 2 * kOutlineWidth;
  glyph.alpha.assign(std::size_t(glyph.width * glyph.height), 0);
  glyph.outline.assign(glyph.alpha.size(), 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      glyph.alpha[std::size_t((y + kOutlineWidth) * glyph.width + x + kOutlineWidth)] = coverage(x, y);
  // The outline covers every pixel as much as the glyph covers any pixel within its reach.
  constexpr int kReach = kOutlineWidth * kOutlineWidth;
  for (int y = 0; y < glyph.height; ++y)
    for (int x = 0; x < glyph.width; ++x) {
      std::uint8_t most = 0;
      for (int dy = -kOutlineWidth; dy <= kOutlineWidth; ++dy)
        for (int dx = -kOutlineWidth; dx <= kOutlineWidth; ++dx) {
          const int nx = x + dx;
          const int ny = y + dy;
          if (dx * dx + dy * dy > kReach || nx < 0 || ny < 0 || nx >= glyph.width || ny >= glyph.height) continue;
          most = std::max(most, glyph.alpha[std::size_t(ny * glyph.width + nx)]);
        }
      glyph.outline[std::size_t(y * glyph.width + x)] = most;
    }
  return glyph;
}

GVariant* TrayItem::pixmaps() const {
  const double colour = picture_dark_ ? kDarkPanelGlyph : kLightPanelGlyph;
  const double edge = picture_dark_ ? kLightPanelGlyph : kDarkPanelGlyph;
  // ARGB32 in network byte order, as the item's pixmaps are read: the glyph in the panel's
  // contrasting colour over its outline in the panel's own, so that it stands out on a bar of
  // either kind (a host that draws the pixmap on a bar of its own colours).
  std::vector<std::uint8_t> argb;
  argb.reserve(glyph_.alpha.size() * 4);
  for (std::size_t i = 0; i < glyph_.alpha.size(); ++i) {
    const double over = glyph_.alpha[i] / 255.0;
    const double under = glyph_.outline[i] / 255.0 * (1 - over);
    const double alpha = over + under;
    const auto value = std::uint8_t(alpha > 0 ? std::lround((colour * over + edge * under) / alpha) : 0);
    argb.insert(argb.end(), {std::uint8_t(std::lround(alpha * 255)), value, value, value});
  }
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
