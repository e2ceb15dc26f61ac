// Whether the panels are dark, for the tray icon's pixmap: the desktop's preference from the
// settings portal first, the GTK theme without one.
#include "kestrova_shell/colour_scheme.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/fake_desktop.hpp"
#include "support/private_bus.hpp"
#include "support/wait.hpp"

namespace {

using kestrova_shell::ColourScheme;
using kestrova_shell::Preference;
using namespace std::chrono_literals;

TEST(ColourScheme, ThePortalsPreferenceComesBeforeTheTheme) {
  const struct {
    std::uint32_t portal;
    bool theme_dark;
    bool dark;
  } cases[] = {
      {0, false, false},  // no preference: the theme
      {0, true, true},    {1, false, true},  // prefers dark over a light theme
      {2, true, false},                      // prefers light over a dark theme
      {3, true, true},                       // a value from a later portal: no preference
  };
  for (const auto& c : cases)
    EXPECT_EQ(kestrova_shell::panels_dark(kestrova_shell::portal_preference(c.portal), c.theme_dark), c.dark)
        << c.portal << " " << c.theme_dark;
}

TEST(ColourScheme, AThemeIsDarkWhenItsBackgroundIsDarkerThanItsText) {
  const GdkRGBA adwaita_background{0xf6 / 255.0, 0xf5 / 255.0, 0xf4 / 255.0, 1};
  const GdkRGBA adwaita_text{0x2e / 255.0, 0x34 / 255.0, 0x36 / 255.0, 1};
  const GdkRGBA dark_background{0x35 / 255.0, 0x35 / 255.0, 0x35 / 255.0, 1};
  const GdkRGBA dark_text{0xee / 255.0, 0xee / 255.0, 0xec / 255.0, 1};
  EXPECT_FALSE(kestrova_shell::dark_theme(adwaita_background, adwaita_text));
  EXPECT_TRUE(kestrova_shell::dark_theme(dark_background, dark_text));
}

// The desktop's preference is read from the portal at start, without waiting for it, and
// followed as it changes; "no preference" hands the choice back to the theme (light here,
// where no display gives one).
TEST(ColourScheme, FollowsThePortalsColourScheme) {
  kestrova_test::PrivateBus bus;
  kestrova_test::FakeSettingsPortal portal(bus.address(), 1);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(connection);
  std::vector<bool> told;
  {
    ColourScheme scheme(connection, [&](bool dark) { told.push_back(dark); });
    EXPECT_FALSE(scheme.dark());
    EXPECT_TRUE(kestrova_test::serve_until([&] { return told == std::vector<bool>{true}; }, 30s));
    EXPECT_TRUE(scheme.dark());
    portal.set_colour_scheme(2);
    EXPECT_TRUE(kestrova_test::serve_until([&] { return told.size() == 2; }, 30s));
    portal.set_colour_scheme(0);
    portal.set_colour_scheme(1);
    EXPECT_TRUE(kestrova_test::serve_until([&] { return told.size() == 3; }, 30s));
    EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
  }
  g_object_unref(connection);
}

}  // namespace
