// The desktop's peers of the shell on a test's private session bus: a tray host (the
// StatusNotifierWatcher that tray icons register with, clicking them as a panel would), a
// notification server that records what it is asked to show, and the settings portal's
// colour scheme.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_platform/os/bus.hpp"
#include "support/private_bus.hpp"
#include "support/tray_item_client.hpp"

namespace kestrova_test {

class FakeTrayHost {
 public:
  explicit FakeTrayHost(const std::string& address);
  ~FakeTrayHost();

  // Waits for an item to register; its bus name.
  std::optional<std::string> wait_item(std::chrono::milliseconds wait);
  // Waits until items have registered `count` times in all (a program that starts again in
  // the same process registers under the same name); false when they have not.
  bool wait_registrations(std::size_t count, std::chrono::milliseconds wait);
  // A left click on the icon at (x, y) in screen pixels.
  bool activate(int x, int y);
  // A string property of the item ("XAyatanaLabel", …); the tooltip's title for "ToolTip".
  std::optional<std::string> text_property(const std::string& name);
  // The labels of the menu's items, separators as "---".
  std::vector<std::string> menu_labels();
  // Clicks the menu item with this label; false when there is none.
  bool click(const std::string& label);
  // Why the last reading of the menu failed ("" when it did not).
  std::string layout_error() const { return layout_error_; }
  // The colour of the item's glyph and its whole pixmap (see TrayItemClient).
  std::optional<Rgb> pixmap_colour();
  std::optional<TrayItemClient::Pixmap> pixmap();
  // While `dropping`, the host forgets every item that registers, as a host that fails to set
  // an icon up does: its list of items stays empty.
  void drop_items(bool dropping);
  // Forgets the item it lists and tells the bus (StatusNotifierItemUnregistered), as a host
  // that loses an item it had set up.
  void forget_item();
  // How many times an item registered.
  std::size_t registrations();

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data);
  // The registered item, read through this host's connection.
  std::optional<TrayItemClient> client();

  BusName name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> item_;
  std::size_t registrations_ = 0;
  // Whether the watcher's list shows the item, and whether it forgets items.
  bool listed_ = false;
  bool dropping_ = false;
  std::string layout_error_;
  guint registration_ = 0;
  std::unique_ptr<kestrova_platform::os::bus::Loop> loop_;
};

class FakeNotificationServer {
 public:
  struct Shown {
    std::string summary;
    std::string body;
  };

  explicit FakeNotificationServer(const std::string& address);
  ~FakeNotificationServer();

  // Waits until at least `count` notifications were shown; all of them so far.
  std::vector<Shown> wait_shown(std::size_t count, std::chrono::milliseconds wait);

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

  BusName name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shown> shown_;
  guint registration_ = 0;
  std::unique_ptr<kestrova_platform::os::bus::Loop> loop_;
};

// The settings portal's org.freedesktop.portal.Settings, holding the desktop's colour scheme
// (0 no preference, 1 dark, 2 light) and answering it the way portal 1.16 does, wrapped in a
// second variant.
class FakeSettingsPortal {
 public:
  FakeSettingsPortal(const std::string& address, std::uint32_t colour_scheme);
  ~FakeSettingsPortal();

  // Changes the scheme and tells the bus (SettingChanged).
  void set_colour_scheme(std::uint32_t colour_scheme);

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

  BusName name_;
  std::atomic<std::uint32_t> colour_scheme_;
  guint registration_ = 0;
  std::unique_ptr<kestrova_platform::os::bus::Loop> loop_;
};

}  // namespace kestrova_test
