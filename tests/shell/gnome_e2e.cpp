// The program on GNOME Shell 43, run as the X11 compositor of the test's virtual display on its
// own session bus, with a system bus of the test's whose logind is a stand-in: first with the
// AppIndicator extension that puts tray icons in the top bar, then stock, without it. Pictures
// of the screen are in the build folder's screenshots/desktop/gnome/.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop_run.hpp"

namespace kestrova_test {
namespace {

// Where an icon is, for a failing check to tell.
std::string where(const std::optional<Rect>& icon) {
  if (!icon) return "nowhere";
  return std::to_string(icon->x) + "," + std::to_string(icon->y) + " (" + std::to_string(icon->width) + "x" +
         std::to_string(icon->height) + ")";
}

class GnomeDesktop : public DesktopRun {
 protected:
  GnomeDesktop() : DesktopRun("gnome") {}

  // Where the extension puts tray icons: the top bar's right part (the clock in its middle
  // changes every minute).
  static Rect indicators(const Rect& top_bar) {
    return {top_bar.width * 2 / 3, top_bar.y, top_bar.width / 3, top_bar.height};
  }
};

TEST_F(GnomeDesktop, TheTopBarsIconTogglesThePanelWhichTakesTheKeyboardShowsRoundedAndReminds) {
  GnomeSession gnome(shots_ / "logs", system_bus_.address(), /*appindicator=*/true);
  const Rect bar = gnome.top_bar();
  ASSERT_GT(bar.height, 0);
  const Rect tray = indicators(bar);
  OtherWindow notes(gnome);
  ASSERT_TRUE(notes.wait_shown(screen_));
  const Shot before = shoot("desktop");

  AppProgram program(folder_.path(), environment(gnome));
  ASSERT_NO_FATAL_FAILURE(shows_its_panel_at_start(program));

  // The extension shows the bundle's symbolic icon in the dark top bar, tinted to stand out.
  auto icon = visible_icon(before, tray, "top-bar", gnome, "gnome-shell");
  ASSERT_TRUE(icon);
  EXPECT_EQ(item(program).text_property("IconName"), "kestrova-tray-symbolic");
  // The top bar stays dark whatever the desktop's colour scheme; so does the icon's tint. The
  // extension lays its icons out again as they change, and the icon may move along the bar: the
  // test looks for it as a person does, and clicks it where it is.
  for (const char* scheme : {"prefer-light", "prefer-dark", "default"}) {
    ASSERT_TRUE(gnome.set_colour_scheme(scheme));
    std::optional<Rect> shown;
    const bool seen = wait_until(
        [&] {
          const Shot now = screen_.shot();
          shown = now.changed(before, tray);
          return shown && visible(now, *shown, tray);
        },
        kEventWait);
    if (!seen) shoot("top-bar-" + std::string(scheme));
    EXPECT_TRUE(seen) << scheme << ": the icon was at " << where(icon) << ", now " << where(shown)
                      << " (screenshots/desktop/gnome/top-bar-" << scheme << ".png); gnome-shell's log ends:\n"
                      << gnome.log_tail("gnome-shell");
    if (shown) icon = shown;
  }
  shoot("top-bar-schemes");

  // The extension activates an item on a double click (a single one opens its menu).
  ASSERT_NO_FATAL_FAILURE(toggles_with_the_keyboard(program, *icon, bar, notes, 2));

  // A single click opens the icon's menu in the shell; its "Open Kestrova" shows the panel.
  const Rect below_icon{icon->x - 150, bar.bottom(), 150 + icon->width, 150};
  const Shot behind = settled_shot(screen_.bounds());
  HostCalls host;
  const std::size_t shows = program.lines("mapped");
  click_icon(program, *icon);
  ASSERT_TRUE(host.wait_menu(true)) << history(program);
  EXPECT_TRUE(wait_until([&] { return screen_.shot().differing(behind, below_icon) > 1000; }, kEventWait));
  settled_shot(below_icon);
  shoot("tray-menu");
  ASSERT_TRUE(screen_.key("Down"));
  ASSERT_TRUE(screen_.key("Return"));
  ASSERT_TRUE(wait_until([&] { return host.choices() > 0; }, kEventWait)) << history(program);
  ASSERT_TRUE(program.wait_line("mapped", shows, kEventWait)) << history(program);

  // Under mutter's compositor the corners show the desktop behind the panel.
  const auto panel = wait_panel(program);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(wait_drawn(*panel));
  EXPECT_TRUE(wait_until([&] { return corners_rounded(screen_.shot(), behind, *panel); }, kEventWait));
  shoot("corners");

  ASSERT_TRUE(wait_focus(program));
  paste_from_the_menu(program, *panel);

  // The reminder goes to GNOME Shell's notification service, and the shell shows a banner.
  const std::size_t hides = program.lines("unmapped");
  ASSERT_TRUE(screen_.click(notes.area().centre_x(), notes.area().centre_y()));
  ASSERT_TRUE(program.wait_line("unmapped", hides, kEventWait));
  const Rect banners{bar.width / 4, bar.bottom(), bar.width / 2, 120};
  const Shot quiet = screen_.shot();
  reminder_reaches_the_server(program, "org.gnome.Shell.Notifications");
  EXPECT_TRUE(wait_until([&] { return screen_.shot().differing(quiet, banners) > 1000; }, kEventWait));
  shoot("reminder");

  // A second launch shows the running copy's panel; the tray menu's quit ends it.
  const std::size_t before_second = program.lines("mapped");
  AppProgram second(folder_.path(), environment(gnome), {"--hidden"});
  EXPECT_EQ(second.wait_exit(kEventWait), 0);
  EXPECT_TRUE(program.wait_line("mapped", before_second, kEventWait));
  auto sni = item(program);
  const std::string labels = ::testing::PrintToString(sni.menu_labels());
  sni.click("Quit Kestrova");
  EXPECT_EQ(program.wait_exit(kEventWait), 0) << labels;
}

// Launch after launch, the extension shows the icon each time (it used to refuse an item now
// and then on a busy machine). A long run for the developer: KESTROVA_DESKTOP_LAUNCHES=20 sets
// how many launches; without it the test is skipped.
TEST_F(GnomeDesktop, EachOfManyLaunchesInARowShowsItsIcon) {
  const char* launches = std::getenv("KESTROVA_DESKTOP_LAUNCHES");
  if (!launches) GTEST_SKIP() << "set KESTROVA_DESKTOP_LAUNCHES to the number of launches";
  GnomeSession gnome(shots_ / "logs-launches", system_bus_.address(), /*appindicator=*/true);
  const Rect tray = indicators(gnome.top_bar());
  const Shot before = screen_.shot();
  const int count = std::atoi(launches);
  int shown = 0;
  for (int launch = 1; launch <= count; ++launch) {
    AppProgram program(folder_.path(), environment(gnome));
    const auto icon = wait_icon(before, tray);
    EXPECT_TRUE(icon) << "launch " << launch << "; gnome-shell's log ends:\n" << gnome.log_tail("gnome-shell");
    if (icon) ++shown;
    shoot("launch-" + std::to_string(launch));
    item(program).click("Quit Kestrova");
    EXPECT_EQ(program.wait_exit(kEventWait), 0);
    // Gone from the bar before the next launch.
    EXPECT_TRUE(wait_until([&] { return !screen_.shot().changed(before, tray); }, kEventWait)) << launch;
  }
  std::printf("figure desktop.gnome_launches_with_icon %d of %d\n", shown, count);
}

// Stock GNOME shows no tray icons. Started hidden, as at login, on a paired computer, the
// program would run out of reach: it shows its panel once and says why in its log; the icon
// comes as soon as a tray host does. Last in this file: it leaves the keyring paired.
TEST_F(GnomeDesktop, AHiddenStartWithoutATrayHostShowsThePanelAndTheIconComesWithTheHost) {
  GnomeSession gnome(shots_ / "logs-stock", system_bus_.address(), /*appindicator=*/false);
  const Rect tray = indicators(gnome.top_bar());
  ASSERT_NO_FATAL_FAILURE(pair());
  const Shot before = screen_.shot();
  AppProgram program(folder_.path(), environment(gnome), {"--hidden"});
  ASSERT_TRUE(program.wait_line("mapped", 0, kStartWait));
  const auto panel = wait_panel(program);
  ASSERT_TRUE(panel);
  EXPECT_TRUE(wait_drawn(*panel));
  shoot("no-tray-host");
  EXPECT_TRUE(wait_until(
      [&] {
        std::stringstream log;
        log << std::ifstream(log_file()).rdbuf();
        return log.str().find("no tray host is on the session bus") != std::string::npos;
      },
      kEventWait));
  EXPECT_EQ(program.lines("mapped"), 1u);

  ASSERT_TRUE(gnome.set_appindicator(true));
  const auto icon = wait_icon(before, tray);
  ASSERT_TRUE(icon) << gnome.log_tail("gnome-shell");
  EXPECT_TRUE(visible(shoot("tray-host-came"), *icon, tray));
  auto sni = item(program);
  sni.click("Quit Kestrova");
  EXPECT_EQ(program.wait_exit(kEventWait), 0);
}

}  // namespace
}  // namespace kestrova_test
