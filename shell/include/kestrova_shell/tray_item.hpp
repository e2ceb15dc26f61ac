// The tray icon on Linux: a StatusNotifierItem on the session bus with a com.canonical.dbusmenu
// menu.
//
// The item owns "org.kde.StatusNotifierItem-<pid>-1", exports /StatusNotifierItem and
// registers with the org.kde.StatusNotifierWatcher whenever one appears. It is not a menu
// item (`ItemIsMenu` false), so hosts send Activate(x, y) for a left click, the point in
// physical screen pixels (some hosts send 0, 0: then there is no point), and open the menu
// on a right click. The text beside the icon travels as `XAyatanaLabel`. Without a session
// bus or a watcher the item logs once and the program goes on without a tray.
//
// Main thread only.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrova_app/run/application.hpp"

struct _DbusmenuServer;
struct _DbusmenuMenuitem;

namespace kestrova_shell {

class TrayItem {
 public:
  // `icon_png`: the icon as PNG bytes; `on_activate` gets the click's point when the host
  // gave one; `on_menu` the chosen item's id.
  TrayItem(std::span<const std::uint8_t> icon_png, std::string tooltip,
           std::function<void(std::optional<std::pair<int, int>> point)> on_activate,
           std::function<void(const std::string& id)> on_menu);
  ~TrayItem();
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  // Connects and exports the item; an error text when the icon cannot be decoded.
  std::optional<std::string> start();

  void set_title(const std::optional<std::string>& title);
  void set_tooltip(const std::string& tooltip);
  void set_menu(const kestrova_app::run::TrayMenu& menu);

 private:
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
  };

  void register_with_watcher();
  void signal(const char* name, GVariant* parameters);
  GVariant* property(const char* name) const;
  GVariant* pixmaps() const;

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer self);

  std::span<const std::uint8_t> icon_png_;
  Pixmap icon_;
  std::string tooltip_;
  std::string title_;
  std::function<void(std::optional<std::pair<int, int>>)> on_activate_;
  std::function<void(const std::string&)> on_menu_;
  GDBusConnection* connection_ = nullptr;
  std::string bus_name_;
  guint registration_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  _DbusmenuServer* menu_server_ = nullptr;
  _DbusmenuMenuitem* menu_root_ = nullptr;
};

}  // namespace kestrova_shell
