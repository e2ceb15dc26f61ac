// The desktop's peers of the shell on a test's private session bus: a tray host (the
// StatusNotifierWatcher that tray icons register with, clicking them as a panel would) and a
// notification server that records what it is asked to show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_platform/os/bus.hpp"
#include "support/private_bus.hpp"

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

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  // Each entry of the menu: (id, label, type).
  struct Entry {
    int id;
    std::string label;
    bool separator;
  };
  std::vector<Entry> layout();

  BusName name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> item_;
  std::size_t registrations_ = 0;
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

}  // namespace kestrova_test
