// The tray icon on Linux: a StatusNotifierItem on the session bus with a com.canonical.dbusmenu
// menu.
//
// The item exports /StatusNotifierItem on the session bus connection and registers that path
// with every owner of org.kde.StatusNotifierWatcher (a host that starts, or takes the name
// over). While the watcher does not list it (a host refused it, failed to set it up or dropped
// it later), it registers again, waiting twice as long each time up to a minute. It is not a
// menu item (`ItemIsMenu` false), so hosts send Activate(x, y) for a left click, the point in
// physical screen pixels (some hosts send 0, 0: then there is no point), and open the menu
// on a right click. The text beside the icon travels as `XAyatanaLabel`. Without a session
// bus or a watcher the item logs once and the program goes on without a tray.
//
// The icon is the symbolic icon `kIconName` of the bundle's icon theme, which hosts tint for
// their panel (GNOME's AppIndicator extension, KDE, XFCE's status tray), and a pixmap for
// hosts that draw only pixmaps: the glyph in black, or in white for dark panels (`set_dark`),
// outlined in the other colour so that it stands out on a bar whose colours differ from the
// program's theme.
//
// When the desktop switches between dark and light, the item changes its picture and tells
// hosts (NewIcon) only once the switch has settled, a second later, and tells them again,
// later each time, up to 16 seconds after it (`IconTimes`). Hosts that tint the themed icon
// take its colour when they load it. XFCE's status tray, a process of its own, loads it again
// when it takes the new theme: for the icon under the pointer, its hovered button has not yet
// taken the new theme's text colour then, and the icon keeps that colour (near-white, or a
// grey between the two, on a light panel) until it is loaded again. Loaded after the tray has
// taken the theme, it is right; on a busy machine the tray takes the theme seconds late, so
// one tell a second after the switch can come before it, and a later one mends it.
//
// Main thread only.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_app/run/application.hpp"

struct _DbusmenuServer;
struct _DbusmenuMenuitem;

namespace kestrova_shell {

// The tray icon's name in the icon theme, and where the theme holds it.
inline constexpr const char* kIconName = "kestrova-tray-symbolic";
inline constexpr const char* kIconFile = "hicolor/scalable/apps/kestrova-tray-symbolic.svg";

// The icon theme folder of the running bundle (Kestrova.app/Contents/Resources/icons) when it
// holds the tray icon; none for a program outside a bundle or a bundle without it.
std::optional<std::filesystem::path> bundled_icon_theme();

// How soon after registering the item looks for itself in the watcher's list, and the longest
// wait between two attempts.
struct RegistrationTimes {
  std::chrono::milliseconds first_check{2000};
  std::chrono::milliseconds longest_wait{60000};
};

// When the item tells hosts of its picture after a switch between dark and light: first once
// the desktop has been dark or light for `settle` (the picture changes then), then again each
// time twice as long after the switch as the tell before, as long as that is within `last`.
// A `settle` of zero tells once.
struct IconTimes {
  std::chrono::milliseconds settle{1000};
  std::chrono::milliseconds last{16000};
};

class TrayItem {
 public:
  // `icon_png`: the glyph as PNG bytes, black on transparent; `icon_theme`: the theme folder
  // that holds `kIconFile` (none: hosts get the pixmap alone); `on_activate` gets the click's
  // point when the host gave one; `on_menu` the chosen item's id; `icon_times` when hosts
  // are told of the picture after a switch between dark and light.
  TrayItem(std::span<const std::uint8_t> icon_png, std::optional<std::filesystem::path> icon_theme,
           std::string tooltip, std::function<void(std::optional<std::pair<int, int>> point)> on_activate,
           std::function<void(const std::string& id)> on_menu, RegistrationTimes times = {},
           IconTimes icon_times = {});
  ~TrayItem();
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  // Exports the item on `bus`, the session bus (none: the program goes on without a tray); an
  // error text when the icon cannot be decoded.
  std::optional<std::string> start(GDBusConnection* bus);

  void set_title(const std::optional<std::string>& title);
  void set_tooltip(const std::string& tooltip);
  void set_menu(const kestrova_app::run::TrayMenu& menu);
  // Draws the pixmap for dark panels (a white glyph outlined in black) or light ones (black
  // outlined in white). While no host has the item it changes at once; after that, once the
  // panels have been `dark` for the settling time, and hosts are told (see `IconTimes`).
  void set_dark(bool dark);

  // Whether a tray host (the StatusNotifierWatcher) is on the session bus right now.
  bool host_present() const;

 private:
  struct Glyph {
    int width = 0;
    int height = 0;
    // One coverage byte per pixel, rows top to bottom: the glyph's and its outline's.
    std::vector<std::uint8_t> alpha;
    std::vector<std::uint8_t> outline;
  };
  // The glyph of `coverage` (width × height) with room and coverage for its outline.
  static Glyph outlined(int width, int height, const std::function<std::uint8_t(int, int)>& coverage);

  void register_with_watcher();
  // Looks for the item in the watcher's list after the current wait, unless a look is pending.
  void schedule_check();
  void cancel_check();
  static gboolean check_registration(gpointer self);
  // Tells hosts of the picture `since_switch` after the last switch between dark and light.
  void schedule_tell(std::chrono::milliseconds since_switch);
  static gboolean tell_picture(gpointer self);
  // Whether an entry of the watcher's list (or of its signals) is this item.
  bool names_this_item(std::string_view item) const;
  void signal(const char* name, GVariant* parameters);
  GVariant* property(const char* name) const;
  GVariant* pixmaps() const;

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer self);

  std::span<const std::uint8_t> icon_png_;
  std::optional<std::filesystem::path> icon_theme_;
  Glyph glyph_;
  // Whether the panels are dark, whether the picture offered is the one for dark panels, and
  // the pending tell of the picture: how long after the switch it comes.
  bool dark_ = false;
  bool picture_dark_ = false;
  IconTimes icon_times_;
  std::chrono::milliseconds tell_at_{0};
  guint tell_ = 0;
  std::string tooltip_;
  std::string title_;
  std::function<void(std::optional<std::pair<int, int>>)> on_activate_;
  std::function<void(const std::string&)> on_menu_;
  RegistrationTimes times_;
  GDBusConnection* connection_ = nullptr;
  // The connection's own name, by which hosts know the item.
  std::string unique_name_;
  guint registration_ = 0;
  guint watch_ = 0;
  guint unregistered_ = 0;
  // The watcher's present owner ("" while there is none), the wait before the next look at its
  // list, whether its refusal was logged, and the pending look.
  std::string watcher_owner_;
  std::chrono::milliseconds wait_;
  bool refusal_told_ = false;
  guint check_ = 0;
  // Ends the calls still under way when the item goes.
  GCancellable* cancellable_ = g_cancellable_new();
  _DbusmenuServer* menu_server_ = nullptr;
  _DbusmenuMenuitem* menu_root_ = nullptr;
};

}  // namespace kestrova_shell
