// A tray host's side of one StatusNotifierItem on a bus: its properties and pixmap, its
// dbusmenu menu, and the clicks a host makes on it. The fake tray host reads its item through
// one; the end-to-end runs on real desktops read the program's item beside the real host.
//
//   kestrova_test::TrayItemClient item(connection, ":1.42");    // the item's connection
//   item.text_property("ToolTip");       // the tooltip's title
//   item.click("Quit Kestrova");
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_screen.hpp"

namespace kestrova_test {

class TrayItemClient {
 public:
  // `connection` (not owned) reaches the item's bus; `item` is the item's bus name.
  TrayItemClient(GDBusConnection* connection, std::string item);

  // A left click on the icon at (x, y) in screen pixels.
  bool activate(int x, int y);
  // A string property of the item ("XAyatanaLabel", "IconName", …); the tooltip's title for
  // "ToolTip".
  std::optional<std::string> text_property(const std::string& name);
  // The item's first pixmap, ARGB32 as sent (four bytes a pixel, rows top to bottom).
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
    // How many fully opaque pixels are within `tolerance` of `colour`.
    int opaque_pixels(Rgb colour, int tolerance) const;
  };
  std::optional<Pixmap> pixmap();
  // The colour of the glyph: the first pixmap's middle pixel; none without a pixmap or where
  // that pixel is transparent.
  std::optional<Rgb> pixmap_colour();
  // The labels of the menu's items, separators as "---".
  std::vector<std::string> menu_labels();
  // Clicks the menu item with this label; false when there is none.
  bool click(const std::string& label);
  // The menu item's id as the menu lists it now, and a click on an id read earlier, as a host
  // sends it when the user chooses from a menu it has shown for a while.
  std::optional<int> menu_id(const std::string& label);
  bool click_id(int id);
  // Why the last reading of the menu failed ("" when it did not).
  const std::string& layout_error() const { return layout_error_; }

 private:
  struct Entry {
    int id;
    std::string label;
    bool separator;
  };
  std::vector<Entry> layout();
  GVariant* property(const std::string& name);

  GDBusConnection* connection_;
  std::string item_;
  std::string layout_error_;
};

}  // namespace kestrova_test
