// The program on KDE Plasma 5.27 on X11: kwin_x11 compositing, plasmashell whose panel along the
// bottom holds the system tray that hosts the icon and whose notifications show the reminders,
// and the settings portal's KDE backend, brought up by the test on its own virtual display and
// session bus. Unpaired, so the pairing screen and its captcha window are in the panel
// throughout. Pictures of the screen are in the build folder's screenshots/desktop/kde/.
#include <algorithm>

#include "desktop_run.hpp"

namespace kestrova_test {
namespace {

class KdeDesktop : public DesktopRun {
 protected:
  KdeDesktop() : DesktopRun("kde") {}

  // Whether the page draws itself dark: it follows the desktop's colour scheme while its
  // appearance is "system".
  static bool page_dark(AppProgram& program) {
    const auto dark = program.script("return matchMedia('(prefers-color-scheme: dark)').matches");
    return dark && dark->is_boolean() && dark->get<bool>();
  }
};

TEST_F(KdeDesktop, TheTraysIconFollowsTheThemeTogglesThePanelWhichTakesTheKeyboardAndReminds) {
  KdeSession kde(shots_ / "logs", /*dark=*/false);
  const Rect tray = kde.panel();
  ASSERT_GT(tray.height, 0);
  // The tray is at the panel's left end and the program's panel opens above it: the other
  // window is to the right, where the panel does not cover it.
  OtherWindow notes(kde, {860, 480});
  ASSERT_TRUE(notes.wait_shown(screen_));
  const Shot before = shoot("desktop");

  AppProgram program(folder_.path(), environment(kde));
  ASSERT_NO_FATAL_FAILURE(shows_its_panel_at_start(program));

  // Breeze: the tray tints the bundle's symbolic icon dark on the light panel, and the page is
  // light.
  auto icon = visible_icon(before, tray, "panel-light", kde, "plasmashell");
  ASSERT_TRUE(icon);
  // The tray's expander arrow moves aside for the new icon, which comes first: the icon is the
  // square at the left end of what changed.
  icon->width = std::min(icon->width, icon->height);
  EXPECT_EQ(item(program).text_property("IconName"), "kestrova-tray-symbolic");
  EXPECT_FALSE(page_dark(program));

  // Breeze Dark while the program runs: the icon turns light with the panel, and the page
  // turns dark with the desktop (the settings portal's colour scheme; no GTK theme changes).
  // The panel may give way while kwin takes up the new theme; it comes back with a click.
  ASSERT_TRUE(kde.set_dark(true));
  EXPECT_TRUE(wait_until([&] { return visible(screen_.shot(), *icon, tray); }, kEventWait));
  EXPECT_TRUE(wait_until([&] { return page_dark(program); }, kEventWait));
  if (!screen_.window_of(program.pid(), "Kestrova")) click_icon(program, *icon);
  const auto panel = wait_panel(program);
  ASSERT_TRUE(panel) << history(program);
  EXPECT_TRUE(wait_drawn(*panel));
  const Shot dark = shoot("panel-dark");
  EXPECT_TRUE(visible(dark, *icon, tray)) << dark.pixels_in_contrast(*icon, dark.most_common(tray), kVisibleContrast);
  // The page's own background is dark too, not only what the page reports.
  EXPECT_GE(contrast(dark.most_common(*panel), Rgb{255, 255, 255}), 3.0);

  ASSERT_NO_FATAL_FAILURE(toggles_with_the_keyboard(program, *icon, tray, notes, 1));

  // And back to Breeze.
  ASSERT_TRUE(kde.set_dark(false));
  EXPECT_TRUE(wait_until([&] { return visible(screen_.shot(), *icon, tray); }, kEventWait));
  EXPECT_TRUE(wait_until([&] { return !page_dark(program); }, kEventWait));
  shoot("panel-light-again");

  // The reminder goes to plasmashell, which shows it as a notification: a window of that type,
  // beside the tray wherever the panel puts it, and on screen once KWin has drawn it over the
  // wallpaper (which has as many colours as a drawn window: the screen before tells).
  const Shot quiet = screen_.shot();
  reminder_reaches_the_server(program, "plasmashell");
  EXPECT_TRUE(wait_until(
      [&] {
        const auto bubbles = screen_.windows_of(kde.pid_of("plasmashell"), "NOTIFICATION");
        return !bubbles.empty() &&
               screen_.shot().differing(quiet, bubbles.front()) > bubbles.front().width * bubbles.front().height / 4;
      },
      kEventWait));
  shoot("reminder");

  auto sni = item(program);
  const std::string labels = ::testing::PrintToString(sni.menu_labels());
  sni.click("Quit Kestrova");
  EXPECT_EQ(program.wait_exit(kEventWait), 0) << labels;
}

}  // namespace
}  // namespace kestrova_test
