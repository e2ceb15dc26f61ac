// The tray item on a private session bus, as a tray host sees it: its icon from the bundle's
// theme with an outlined pixmap for the panel's colours, and its registration with hosts that
// refuse it, forget it or come anew.
#include "kestrova_shell/tray_item.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_desktop.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_item_client.hpp"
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

// Runs what is ready on this thread's main context: a picture that waits no time is shown.
void settle() {
  while (g_main_context_iteration(nullptr, false)) {
  }
}

// The picture changes, and hosts are told of it once, as soon as the main context runs.
constexpr kestrova_shell::IconTimes kAtOnce{0ms, 0ms};

class TrayItemOnABus : public ::testing::Test {
 protected:
  ~TrayItemOnABus() override {
    g_object_unref(host_connection_);
    g_object_unref(connection_);
  }

  kestrova_test::PrivateBus bus_;
  std::optional<kestrova_test::FakeTrayHost> host_{std::in_place, bus_.address()};
  GDBusConnection* connection_ = g_dbus_connection_new_for_address_sync(
      bus_.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  // A host's own connection, for reading the item as a host does.
  GDBusConnection* host_connection_ = g_dbus_connection_new_for_address_sync(
      bus_.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> png_ = glyph();
};

TEST_F(TrayItemOnABus, OffersTheThemesSymbolicIconAndAPixmapForThePanelsColours) {
  kestrova_test::TempDir theme;
  TrayItem item(png_, theme.path(), "Kestrova", {}, {}, {}, kAtOnce);
  ASSERT_FALSE(item.start(connection_));
  ASSERT_TRUE(kestrova_test::serve_until([&] { return host_->wait_item(0ms).has_value(); }, 60s));
  EXPECT_EQ(serving([&] { return host_->text_property("IconName"); }), "kestrova-tray-symbolic");
  EXPECT_EQ(serving([&] { return host_->text_property("IconThemePath"); }), theme.path().string());
  EXPECT_EQ(serving([&] { return host_->pixmap_colour(); }), (Rgb{0, 0, 0}));
  item.set_dark(true);
  settle();
  EXPECT_EQ(serving([&] { return host_->pixmap_colour(); }), (Rgb{255, 255, 255}));
}

// A tray that loads the themed icon again at the desktop's switch between dark and light, and
// whenever the item tells of a new picture, takes the icon's colour as its own style has it
// then; XFCE's status tray took it in the middle of the switch for the icon under the pointer
// and kept it (near-white on the light panel), and on a busy machine it takes the switch
// seconds late. So the picture changes, and hosts are told, only once the desktop has settled,
// and they are told again later; the first picture, before any host has the item, is right
// from the start.
TEST_F(TrayItemOnABus, ChangesItsPictureOnceTheDesktopsSwitchHasSettledAndTellsHostsAgainLater) {
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      bus_.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(listener);
  int new_icons = 0;
  const guint subscription = g_dbus_connection_signal_subscribe(
      listener, nullptr, "org.kde.StatusNotifierItem", "NewIcon", "/StatusNotifierItem", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer count) {
        ++*static_cast<int*>(count);
      },
      &new_icons, nullptr);
  const auto told = [&](int count) { return kestrova_test::serve_until([&] { return new_icons == count; }, 60s); };

  struct Case {
    kestrova_shell::IconTimes times;
    // How many times hosts are told after one switch (none: the test does not wait that long).
    int tells;
  };
  // Told at 20, 40 and 80 ms after the switch; 160 is beyond the last.
  for (const auto& [times, tells] : {Case{{1h, 1h}, 0}, Case{kAtOnce, 1}, Case{{20ms, 100ms}, 3}}) {
    SCOPED_TRACE(times.settle.count());
    new_icons = 0;
    host_.reset();
    host_.emplace(bus_.address());
    TrayItem item(png_, std::nullopt, "Kestrova", {}, {}, {}, times);
    item.set_dark(true);
    ASSERT_FALSE(item.start(connection_));
    ASSERT_TRUE(kestrova_test::serve_until([&] { return host_->wait_item(0ms).has_value(); }, 60s));
    EXPECT_EQ(serving([&] { return host_->pixmap_colour(); }), (Rgb{255, 255, 255}));

    item.set_dark(false);
    settle();
    if (tells == 0) {
      EXPECT_EQ(serving([&] { return host_->pixmap_colour(); }), (Rgb{255, 255, 255}));
      EXPECT_EQ(new_icons, 0);
      continue;
    }
    EXPECT_TRUE(told(tells)) << new_icons;
    EXPECT_EQ(serving([&] { return host_->pixmap_colour(); }), (Rgb{0, 0, 0}));
    // Back and forth before it settled: the picture is as it was, and hosts are told again,
    // for they loaded the icon at each switch.
    item.set_dark(true);
    item.set_dark(false);
    EXPECT_TRUE(told(2 * tells)) << new_icons;
    EXPECT_EQ(serving([&] { return host_->pixmap_colour(); }), (Rgb{0, 0, 0}));
  }
  g_dbus_connection_signal_unsubscribe(listener, subscription);
  g_object_unref(listener);
}

// A bar whose colours are not the program's theme (waybar's dark bar while the program's GTK
// theme is light) still shows the glyph: it is outlined in the other colour, so the outline
// stands out where the glyph would not.
TEST_F(TrayItemOnABus, ThePixmapsGlyphIsOutlinedInTheOtherColour) {
  TrayItem item(png_, std::nullopt, "Kestrova", {}, {}, {}, kAtOnce);
  ASSERT_FALSE(item.start(connection_));
  ASSERT_TRUE(kestrova_test::serve_until([&] { return host_->wait_item(0ms).has_value(); }, 60s));
  for (const bool dark : {false, true}) {
    item.set_dark(dark);
    settle();
    const auto pixmap = serving([&] { return host_->pixmap(); });
    ASSERT_TRUE(pixmap);
    const Rgb glyph = dark ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    const Rgb outline = dark ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
    EXPECT_EQ(serving([&] { return host_->pixmap_colour(); }), glyph) << dark;
    // A ring of opaque pixels at least one pixel wide around the glyph's outer edge (about
    // 130 pixels around at 44 across).
    EXPECT_GE(pixmap->opaque_pixels(outline, 1), 130) << dark;
    EXPECT_GE(pixmap->opaque_pixels(glyph, 1), 300) << dark;
    // Nothing of it touches the pixmap's edge: the outline is not cut off.
    for (int x = 0; x < pixmap->width; ++x)
      EXPECT_EQ(pixmap->argb[std::size_t(x) * 4], 0) << x;
  }
}

TEST_F(TrayItemOnABus, WithoutAThemeTheHostDrawsThePixmap) {
  TrayItem item(png_, std::nullopt, "Kestrova", {}, {});
  ASSERT_FALSE(item.start(connection_));
  ASSERT_TRUE(kestrova_test::serve_until([&] { return host_->wait_item(0ms).has_value(); }, 60s));
  EXPECT_EQ(serving([&] { return host_->text_property("IconName"); }), "");
  EXPECT_EQ(serving([&] { return host_->text_property("IconThemePath"); }), "");
}

// Hosts know the item by its connection's own name: it registers its object path.
TEST_F(TrayItemOnABus, RegistersItsPathUnderTheConnectionsOwnName) {
  TrayItem item(png_, std::nullopt, "Kestrova", {}, {});
  ASSERT_FALSE(item.start(connection_));
  ASSERT_TRUE(kestrova_test::serve_until([&] { return host_->wait_item(0ms).has_value(); }, 60s));
  EXPECT_EQ(host_->wait_item(0ms), std::string(g_dbus_connection_get_unique_name(connection_)));
}

// A host reads the menu when it opens it and names the chosen item by the id it read; the
// program rewrites the menu's texts (its title with the level, every second while sound plays)
// meanwhile. The item the user chose must still be reached.
TEST_F(TrayItemOnABus, AMenuReadBeforeItsTextsChangedStillReachesTheChosenItem) {
  // The menu goes out on the process's session bus, as the item does in the program.
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1), 0);
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(session);
  std::vector<std::string> chosen;
  TrayItem item(png_, std::nullopt, "Kestrova", {}, [&](const std::string& id) { chosen.push_back(id); });
  ASSERT_FALSE(item.start(session));
  const auto menu = [](const std::string& title, bool update) {
    return kestrova_app::run::TrayMenu{{{"status", title, false}, {}, {"update", "Check for Updates", update},
                                        {"quit", "Quit Kestrova", true}}};
  };
  item.set_menu(menu("Posture: good · 62 dB", true));
  kestrova_test::TrayItemClient host(host_connection_, g_dbus_connection_get_unique_name(session));
  // The menu is exported once the library has its connection to the bus.
  const auto quit = serving([&] {
    std::optional<int> id;
    kestrova_test::wait_until([&] { return (id = host.menu_id("Quit Kestrova")).has_value(); }, 60s);
    return id;
  });
  ASSERT_TRUE(quit);

  item.set_menu(menu("Posture: good · 63 dB", false));
  EXPECT_TRUE(serving([&] { return host.click_id(*quit); }));
  ASSERT_TRUE(kestrova_test::serve_until([&] { return !chosen.empty(); }, 60s));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
  EXPECT_EQ(serving([&] { return host.menu_labels(); }),
            (std::vector<std::string>{"Posture: good · 63 dB", "---", "Check for Updates", "Quit Kestrova"}));

  // Other entries are a new menu.
  item.set_menu({{{"quit", "Quit Kestrova", true}}});
  EXPECT_EQ(serving([&] { return host.menu_labels(); }), std::vector<std::string>{"Quit Kestrova"});
  g_object_unref(session);
}

// Attempts come quickly in these tests; the program waits seconds.
constexpr kestrova_shell::RegistrationTimes kQuick{20ms, 160ms};

// A host that does not list the item (it refused it, or failed to set it up, as GNOME's
// extension can on a busy machine) is asked again for as long as it does not, and a host that
// forgets an item it had listed gets it back.
TEST_F(TrayItemOnABus, RegistersAgainForAsLongAsTheHostDoesNotListIt) {
  host_->drop_items(true);
  TrayItem item(png_, std::nullopt, "Kestrova", {}, {}, kQuick);
  ASSERT_FALSE(item.start(connection_));
  EXPECT_TRUE(kestrova_test::serve_until([&] { return host_->registrations() >= 6; }, 60s)) << host_->registrations();
  host_->drop_items(false);
  const std::size_t before = host_->registrations();
  ASSERT_TRUE(kestrova_test::serve_until([&] { return host_->registrations() > before; }, 60s));

  const std::size_t listed = host_->registrations();
  host_->forget_item();
  EXPECT_TRUE(kestrova_test::serve_until([&] { return host_->registrations() > listed; }, 60s));
}

// Every new owner of the watcher's name is told of the item: a host that starts again, or
// another one in its place.
TEST_F(TrayItemOnABus, RegistersWithEachNewHost) {
  TrayItem item(png_, std::nullopt, "Kestrova", {}, {}, kQuick);
  ASSERT_FALSE(item.start(connection_));
  ASSERT_TRUE(kestrova_test::serve_until([&] { return host_->wait_item(0ms).has_value(); }, 60s));
  for (int host = 0; host < 3; ++host) {
    host_.reset();
    host_.emplace(bus_.address());
    EXPECT_TRUE(kestrova_test::serve_until([&] { return host_->wait_item(0ms).has_value(); }, 60s)) << host;
  }
}

}  // namespace
