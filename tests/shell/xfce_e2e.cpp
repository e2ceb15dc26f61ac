// The program on a real XFCE desktop: xfwm4 with its compositor, xfce4-panel whose status tray
// hosts the icon (a dark panel, then a light one), xfdesktop, xfsettingsd and xfce4-notifyd,
// brought up by the test on its own virtual display and session bus. Unpaired, so the pairing
// screen and its captcha window are in the panel throughout. Pictures of the screen are in the
// build folder's screenshots/desktop/xfce/.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "desktop_run.hpp"
#include "kestrova_shell/tray_item.hpp"

namespace kestrova_test {
namespace {

// How many times the compositor stops and starts again under the panel: once in the suite's
// run; a long run for the developer: KESTROVA_COMPOSITOR_CYCLES=30. When square corners come
// back, the failure tells whether the page's own picture (a snapshot) has clear corners: if it
// has, the page is right and the window shows an older picture of it.
int compositor_cycles() {
  const char* cycles = std::getenv("KESTROVA_COMPOSITOR_CYCLES");
  return cycles ? std::max(1, std::atoi(cycles)) : 1;
}

// Whether the four corner pixels of a page's picture are fully transparent; none when the
// picture cannot be read.
std::optional<bool> clear_corners(const std::filesystem::path& png) {
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!picture) return std::nullopt;
  const int width = gdk_pixbuf_get_width(picture);
  const int height = gdk_pixbuf_get_height(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* data = gdk_pixbuf_get_pixels(picture);
  bool clear = gdk_pixbuf_get_has_alpha(picture);
  for (const auto& [x, y] : {std::pair{0, 0}, {width - 1, 0}, {0, height - 1}, {width - 1, height - 1}})
    clear = clear && data[y * stride + x * channels + 3] == 0;
  g_object_unref(picture);
  return clear;
}

// How many times the item tells hosts of its picture after a switch between dark and light.
std::size_t icon_tells() {
  const kestrova_shell::IconTimes times;
  std::size_t tells = 0;
  for (auto at = times.settle; at > std::chrono::milliseconds(0) && at <= times.last; at *= 2) ++tells;
  return tells;
}

class XfceDesktop : public DesktopRun {
 protected:
  XfceDesktop() : DesktopRun("xfce") {}
};

TEST_F(XfceDesktop, TheTrayIconShowsAndTogglesThePanelWhichTakesTheKeyboardAndGivesWayElsewhere) {
  XfceSession xfce(shots_ / "logs", /*dark=*/true);
  const Rect tray = xfce.panel();
  ASSERT_GT(tray.height, 0);
  OtherWindow notes(xfce);
  ASSERT_TRUE(notes.wait_shown(screen_));
  const Shot before = shoot("desktop");

  // Not paired: the panel shows at start, with the pairing screen and its captcha window.
  AppProgram program(folder_.path(), environment(xfce));
  ASSERT_NO_FATAL_FAILURE(shows_its_panel_at_start(program));

  // The icon in the dark panel's status tray stands out from it; the program offers it as the
  // symbolic icon of its bundle's theme, and its pixmap is drawn light for the dark panel.
  const auto icon = visible_icon(before, tray, "panel-dark", xfce, "xfce4-panel");
  ASSERT_TRUE(icon);
  auto sni = item(program);
  EXPECT_EQ(sni.text_property("IconName"), "kestrova-tray-symbolic");
  EXPECT_TRUE(sni.text_property("IconThemePath").value_or("").ends_with("Kestrova.app/Contents/Resources/icons"));
  EXPECT_TRUE(wait_until([&] { return near(sni.pixmap_colour().value_or(Rgb{}), Rgb{255, 255, 255}, 1); }, kEventWait));

  // The desktop turns light while the program runs: the panel with it and the pixmap drawn
  // dark, and once the item has told the tray of its picture for the last time, the icon
  // stands out. The pointer rests on the icon, as after a click on it: the status tray loads
  // the themed icon again when it takes the new theme, and for the icon under the pointer it
  // takes a colour from before the theme has settled (a near-white or pale grey icon on the
  // light panel) unless the item tells of its picture after that.
  ASSERT_TRUE(screen_.point(icon->centre_x(), icon->centre_y()));
  BusMonitor tells(session_bus_address(), {"interface='org.kde.StatusNotifierItem',member='NewIcon'"});
  ASSERT_TRUE(xfce.set_dark(false));
  EXPECT_TRUE(wait_until([&] { return contrast(screen_.shot().most_common(tray), Rgb{255, 255, 255}) < 1.5; }, kEventWait));
  EXPECT_TRUE(wait_until([&] { return near(sni.pixmap_colour().value_or(Rgb{255, 255, 255}), Rgb{0, 0, 0}, 1); }, kEventWait));
  EXPECT_EQ(tells.wait_calls("NewIcon", icon_tells(), kEventWait).size(), icon_tells());
  EXPECT_TRUE(wait_until([&] { return visible(screen_.shot(), *icon, tray); }, kEventWait));
  const Shot light = shoot("panel-light");
  EXPECT_TRUE(visible(light, *icon, tray)) << light.pixels_in_contrast(*icon, light.most_common(tray), kVisibleContrast);

  ASSERT_NO_FATAL_FAILURE(toggles_with_the_keyboard(program, *icon, tray, notes, 1));

  // A click on the bare desktop hides it too, and so does the window manager's close shortcut.
  for (const auto& put_away : {std::function<bool()>([&] { return screen_.click(640, 700); }),
                               std::function<bool()>([&] { return screen_.key("alt+F4"); })}) {
    const std::size_t shows = program.lines("mapped");
    click_icon(program, *icon);
    ASSERT_TRUE(program.wait_line("mapped", shows, kEventWait));
    ASSERT_TRUE(wait_focus(program));
    const std::size_t hides = program.lines("unmapped");
    ASSERT_TRUE(put_away());
    ASSERT_TRUE(program.wait_line("unmapped", hides, kEventWait));
  }
  EXPECT_EQ(program.lines("child-removed"), 0u);
}

// The corners are rounded with the compositor and without it; the code field keeps the web
// view's menu for a paste; a posture reminder reaches xfce4-notifyd; a second launch shows the
// running copy's panel; the tray menu's quit ends it.
TEST_F(XfceDesktop, CornersTheFieldsMenuRemindersASecondLaunchAndQuit) {
  XfceSession xfce(shots_ / "logs-more", /*dark=*/false);
  const Shot behind = screen_.shot();
  AppProgram program(folder_.path(), environment(xfce));
  ASSERT_TRUE(program.wait_line("page", 0, kStartWait));
  const auto panel = wait_panel(program);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(wait_drawn(*panel));
  // Started on the light desktop, the pixmap is drawn dark from the first.
  auto sni = item(program);
  EXPECT_TRUE(wait_until([&] { return near(sni.pixmap_colour().value_or(Rgb{255, 255, 255}), Rgb{0, 0, 0}, 1); }, kEventWait));

  // Under the compositor the window is transparent beyond the page's rounded card: its corner
  // pixels are the desktop's. Without one, the window's shape cuts them. So every time the
  // compositor stops and starts again, also when it is back before the shape came (once in a
  // few times the corners stayed square then).
  EXPECT_TRUE(wait_until([&] { return corners_rounded(screen_.shot(), behind, *panel); }, kEventWait));
  shoot("corners-composited");
  for (int cycle = 1; cycle <= compositor_cycles(); ++cycle) {
    ASSERT_TRUE(xfce.set_compositing(false));
    if (cycle % 2 == 1) {
      EXPECT_TRUE(wait_until([&] { return corners_rounded(screen_.shot(), behind, *panel); }, kEventWait)) << cycle;
      EXPECT_TRUE(wait_drawn(*panel));
      if (cycle == 1) shoot("corners-shaped");
    }
    ASSERT_TRUE(xfce.set_compositing(true));
    if (!wait_until([&] { return corners_rounded(screen_.shot(), behind, *panel); }, kEventWait)) {
      const auto corners = program.script("return document.documentElement.getAttribute('data-corners')");
      const auto page = shots_ / ("page-after-return-" + std::to_string(cycle) + ".png");
      const auto clear = program.snapshot(page) ? clear_corners(page) : std::nullopt;
      ADD_FAILURE() << "square corners after the compositor's return " << cycle << "; the page's corners: "
                    << (corners ? corners->dump() : std::string("(no answer)")) << "; in the page's own picture: "
                    << (clear ? (*clear ? "clear" : "opaque") : "(no picture)");
      shoot("corners-square-" + std::to_string(cycle));
    }
  }
  shoot("corners-composited-again");

  ASSERT_TRUE(wait_focus(program));
  paste_from_the_menu(program, *panel);

  // The reminder goes to xfce4-notifyd, which shows it.
  const pid_t notifyd = xfce.pid_of("xfce4-notifyd");
  reminder_reaches_the_server(program, "xfce4-notifyd");
  // Its bubble fades in under the compositor: a window of notifyd's with the reminder drawn.
  EXPECT_TRUE(wait_window_drawn(notifyd));
  shoot("reminder");

  // Put away with a click on the desktop, the panel comes back with a second launch.
  const std::size_t shows = program.lines("mapped");
  ASSERT_TRUE(screen_.click(200, 400));
  ASSERT_TRUE(program.wait_line("unmapped", shows - 1, kEventWait));
  AppProgram second(folder_.path(), environment(xfce), {"--hidden"});
  EXPECT_EQ(second.wait_exit(kEventWait), 0);
  EXPECT_TRUE(program.wait_line("mapped", shows, kEventWait));

  // The process may be gone before its answer to the click leaves: its exit status tells.
  const std::string labels = ::testing::PrintToString(sni.menu_labels());
  sni.click("Quit Kestrova");
  EXPECT_EQ(program.wait_exit(kEventWait), 0) << labels;
}

}  // namespace
}  // namespace kestrova_test
