// The tray item on a private session bus, as a tray host sees it: its icon from the bundle's
// theme with a pixmap for the panel's colours, and its registration with a host that drops it.
#include "kestrova_shell/tray_item.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <vector>

#include "support/fake_desktop.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using kestrova_shell::TrayItem;
using kestrova_test::Rgb;
using namespace std::chrono_literals;

std::vector<std::uint8_t> glyph() {
  std::ifstream in(std::string(KESTROVA_SOURCE_DIR) + "/shell/resources/tray-icon.png", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `ask` on a thread of its own while this thread's main context serves the item (whose
// answers come from it); its result.
template <typename Ask>
auto serving(Ask ask) {
  auto answer = std::async(std::launch::async, ask);
  while (answer.wait_for(5ms) != std::future_status::ready)
    while (g_main_context_iteration(nullptr, false)) {
    }
  return answer.get();
}

class TrayItemOnABus : public ::testing::Test {
 protected:
  ~TrayItemOnABus() override { g_object_unref(connection_); }

  kestrova_test::PrivateBus bus_;
  kestrova_test::FakeTrayHost host_{bus_.address()};
  GDBusConnection* connection_ = g_dbus_connection_new_for_address_sync(
      bus_.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> png_ = glyph();
};

TEST_F(TrayItemOnABus, OffersTheThemesSymbolicIconAndAPixmapForThePanelsColours) {
  kestrova_test::TempDir theme;
  TrayItem item(png_, theme.path(), "Kestrova", {}, {});
  ASSERT_FALSE(item.start(connection_));
  ASSERT_TRUE(kestrova_test::serve_until([&] { return host_.wait_item(0ms).has_value(); }, 60s));
  EXPECT_EQ(serving([&] { return host_.text_property("IconName"); }), "kestrova-tray-symbolic");
  EXPECT_EQ(serving([&] { return host_.text_property("IconThemePath"); }), theme.path().string());
  EXPECT_EQ(serving([&] { return host_.pixmap_colour(); }), (Rgb{0, 0, 0}));
  item.set_dark(true);
  EXPECT_EQ(serving([&] { return host_.pixmap_colour(); }), (Rgb{255, 255, 255}));
}

TEST_F(TrayItemOnABus, WithoutAThemeTheHostDrawsThePixmap) {
  TrayItem item(png_, std::nullopt, "Kestrova", {}, {});
  ASSERT_FALSE(item.start(connection_));
  ASSERT_TRUE(kestrova_test::serve_until([&] { return host_.wait_item(0ms).has_value(); }, 60s));
  EXPECT_EQ(serving([&] { return host_.text_property("IconName"); }), "");
  EXPECT_EQ(serving([&] { return host_.text_property("IconThemePath"); }), "");
}

// A host that drops an item it has accepted (GNOME's extension can, on a busy machine) does
// not leave the program without an icon: the item registers again.
TEST_F(TrayItemOnABus, RegistersAgainWithAHostThatDroppedIt) {
  host_.drop_items(true);
  TrayItem item(png_, std::nullopt, "Kestrova", {}, {});
  ASSERT_FALSE(item.start(connection_));
  ASSERT_TRUE(kestrova_test::serve_until([&] { return host_.registrations() == 1; }, 60s));
  host_.drop_items(false);
  EXPECT_TRUE(kestrova_test::serve_until([&] { return host_.registrations() == 2; }, 60s));
}

}  // namespace
