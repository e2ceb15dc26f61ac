// The program in a GNOME Shell 43 Wayland session (headless, one virtual monitor, the
// AppIndicator extension), started as the session starts programs: with both the Wayland and
// the Xwayland display. The shell offers no layer shell, so the program takes Xwayland, where
// its panel places itself under the icon. Started on the compositor itself (GDK_BACKEND=wayland),
// it opens the panel in the work area's corner beside the top bar. Pictures of the screen are in
// the build folder's screenshots/desktop/gnome-wayland/.
#include <filesystem>
#include <string>

#include "desktop_run.hpp"
#include "kestrova_app/tray/panel.hpp"
#include "support/gnome_wayland.hpp"

namespace kestrova_test {
namespace {

namespace fs = std::filesystem;

constexpr int kMargin = int(kestrova_app::tray::kMarginPoints);
// How far the panel may stand from where it should (a compositor's rounding).
constexpr int kSlack = 2;
constexpr int kBannerPixels = 1000;
constexpr unsigned kEscape = 0xff1b;
constexpr unsigned kAlt = 0xffe9;
constexpr unsigned kF4 = 0xffc1;

class GnomeWaylandDesktop : public ::testing::Test {
 protected:
  GnomeWaylandDesktop() : shots_(fresh_screenshots("gnome-wayland")) {}

  Shot shoot(const GnomeWaylandSession& gnome, const std::string& name) {
    Shot shot = gnome.shot();
    EXPECT_TRUE(shot.save(shots_ / (name + ".png"))) << name;
    return shot;
  }

  fs::path shots_;
  PrivateBus system_bus_;
  FakeLogind logind_{system_bus_.address()};
  ServiceDouble service_;
  TempDir folder_;
};

TEST_F(GnomeWaylandDesktop, OnXwaylandThePanelOpensUnderTheIconNativelyInTheCornerBesideTheTopBar) {
  GnomeWaylandSession gnome(shots_ / "logs", system_bus_.address());
  const Rect bar = gnome.top_bar();
  ASSERT_GT(bar.height, 0);
  // Where the extension puts tray icons: the top bar's right part.
  const Rect tray{bar.width * 2 / 3, bar.y, bar.width / 3, bar.height};
  const Shot before = shoot(gnome, "desktop");

  AppProgram program(folder_.path(),
                     {"KESTROVA_PROBE_SERVICE_URL=" + service_.base_url(),
                      "KESTROVA_PROBE_SERVICE_CA=" + service_.ca_file().string(), "MESA_SHADER_CACHE_DISABLE=true"});
  ASSERT_TRUE(program.wait_line("mapped", 0, kStartWait));
  // On Xwayland: the panel is an X11 window there.
  Screen x11;
  ASSERT_TRUE(wait_until([&] { return x11.window_of(program.pid(), "Kestrova").has_value(); }, kEventWait));

  std::optional<Rect> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = gnome.shot().changed(before, tray)).has_value(); }, kStartWait))
      << gnome.log_tail();
  const Shot shown = shoot(gnome, "top-bar");
  EXPECT_GE(shown.pixels_in_contrast(*icon, shown.most_common(tray), kVisibleContrast), kVisiblePixels);

  // The extension activates an item on a double click: the first hides the panel shown at
  // start, the next shows it under the icon, with the keyboard.
  HostCalls host;
  const auto double_click = [&] {
    after_focus_grace(program);
    double_click_icon(
        program, host, [&] { return gnome.click(icon->centre_x(), icon->centre_y(), 1, 2); },
        [&] { return gnome.key({kEscape}); }, [&](const std::string& name) { shoot(gnome, name); }, [] {});
  };
  double_click();
  ASSERT_TRUE(program.wait_line("unmapped", 0, kEventWait));
  double_click();
  ASSERT_TRUE(program.wait_line("mapped", 1, kEventWait));
  std::optional<Rect> panel;
  ASSERT_TRUE(wait_until([&] { return (panel = x11.window_of(program.pid(), "Kestrova")).has_value(); }, kEventWait));
  EXPECT_NEAR(panel->y, bar.bottom() + kMargin, kSlack);
  EXPECT_TRUE(panel->x <= icon->centre_x() && icon->centre_x() <= panel->right()) << panel->x;
  EXPECT_TRUE(gnome.bounds().contains(*panel));
  ASSERT_TRUE(wait_until([&] { return page_focused(program, true); }, kEventWait));
  ASSERT_TRUE(gnome.type("ABCD"));
  EXPECT_TRUE(wait_until([&] { return code_field(program) == "ABCD"; }, kEventWait)) << code_field(program);
  shoot(gnome, "panel-shown");

  // The reminder goes to GNOME Shell's notification service, and the shell shows a banner.
  double_click();
  ASSERT_TRUE(program.wait_line("unmapped", 1, kEventWait));
  const Rect banners{bar.width / 4, bar.bottom(), bar.width / 2, 120};
  const Shot quiet = gnome.shot();
  reminder_reaches_the_server(program, "org.gnome.Shell.Notifications");
  EXPECT_TRUE(wait_until([&] { return gnome.shot().differing(quiet, banners) > kBannerPixels; }, kEventWait));
  shoot(gnome, "reminder");

  quit_from_tray(program);

  // Started on the compositor itself (GDK_BACKEND=wayland), the panel cannot place itself and
  // mutter offers no layer shell: it opens in the work area's top right corner, below the top
  // bar where the extension shows the icon, whichever way it is shown.
  // Watched right of where the shell's banners come (the reminder's may still show), the
  // panel's left edge is not seen; its top and right edges are.
  const Rect below_bar{banners.right(), bar.bottom(), bar.width - banners.right(), gnome.bounds().height - bar.bottom()};
  const Shot bare = gnome.shot();
  AppProgram native(folder_.path(),
                    {"KESTROVA_PROBE_SERVICE_URL=" + service_.base_url(),
                     "KESTROVA_PROBE_SERVICE_CA=" + service_.ca_file().string(), "GDK_BACKEND=wayland"});
  ASSERT_TRUE(native.wait_line("mapped", 0, kStartWait));
  const auto in_the_corner = [&] {
    std::optional<Rect> shown;
    EXPECT_TRUE(wait_until(
        [&] {
          shown = gnome.shot().changed(bare, below_bar);
          return shown && shown->right() >= below_bar.right() - kMargin - kSlack && shown->height >= 640 - kSlack &&
                 page_focused(native, true);
        },
        kEventWait));
    if (!shown) return;
    EXPECT_NEAR(shown->y, bar.bottom() + kMargin, kSlack);
    EXPECT_NEAR(shown->right(), gnome.bounds().right() - kMargin, kSlack);
  };
  in_the_corner();
  EXPECT_FALSE(x11.window_of(native.pid(), "Kestrova"));
  ASSERT_TRUE(gnome.type("WXYZ"));
  EXPECT_TRUE(wait_until([&] { return code_field(native) == "WXYZ"; }, kEventWait)) << code_field(native);
  shoot(gnome, "native-corner");
  // Put away with the window manager's close shortcut, it comes back in the corner with a
  // second launch.
  ASSERT_TRUE(gnome.key({kAlt, kF4}));
  ASSERT_TRUE(native.wait_line("unmapped", 0, kEventWait));
  AppProgram second(folder_.path(), {"GDK_BACKEND=wayland"}, {"--hidden"});
  EXPECT_EQ(second.wait_exit(kEventWait), 0);
  ASSERT_TRUE(native.wait_line("mapped", 1, kEventWait));
  in_the_corner();
  quit_from_tray(native);
}

}  // namespace
}  // namespace kestrova_test
