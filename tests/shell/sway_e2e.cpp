// The program on sway with waybar's tray and mako, brought up by the test headless and run as
// an unprivileged user (support/sway_session.hpp): once with Xwayland, where another program's
// window is an X11 one, and once without. The program takes sway's layer shell either way: its
// panel is an overlay surface, not a window of sway's. Pictures of the screen are in the build
// folder's screenshots/desktop/sway/{xwayland,wayland}/.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop_run.hpp"
#include "kestrova_app/tray/panel.hpp"
#include "support/process.hpp"
#include "support/sway_session.hpp"

namespace kestrova_test {
namespace {

namespace fs = std::filesystem;

// The gap between the panel and the bar, and the output's right edge, in pixels (scale 1).
constexpr int kMargin = int(kestrova_app::tray::kMarginPoints);
// How far the panel's measured edges may be from where they should be (its rounded corners
// are the desktop's colour).
constexpr int kEdgeSlack = 2;
// How many pixels of mako's bubble change the screen at least.
constexpr int kBubblePixels = 1000;
// Where the pointer rests between clicks: on the bare desktop, away from the bar's tooltips
// and from where the panel opens, so that pictures of the screen differ by the panel alone.
constexpr int kRestX = 500;
constexpr int kRestY = 300;

class SwayDesktop : public ::testing::TestWithParam<bool> {
 protected:
  SwayDesktop() : shots_(fresh_screenshots(GetParam() ? "sway/xwayland" : "sway/wayland")) {}

  Shot shoot(const SwaySession& sway, const std::string& name) {
    Shot shot = sway.shot();
    EXPECT_TRUE(shot.save(shots_ / (name + ".png"))) << name;
    return shot;
  }

  // The program's environment on the session: the service double (its CA where the session's
  // user can read it) and a system bus that is not there (logind's signals are not this run's).
  std::vector<std::string> environment(const SwaySession& sway) {
    const fs::path ca = sway.folder() / "service-ca.pem";
    fs::copy_file(service_.ca_file(), ca, fs::copy_options::overwrite_existing);
    ::chmod(ca.c_str(), 0644);
    return {"KESTROVA_PROBE_SERVICE_URL=" + service_.base_url(), "KESTROVA_PROBE_SERVICE_CA=" + ca.string(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (sway.folder() / "no-system-bus").string()};
  }

  // A folder of the session's user for the program's probe files.
  static fs::path program_folder(const SwaySession& sway) {
    const fs::path folder = sway.folder() / "program";
    fs::create_directories(folder);
    if (geteuid() == 0 && ::chown(folder.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) return {};
    return folder;
  }

  fs::path shots_;
  ServiceDouble service_;
};

TEST_P(SwayDesktop, TheBarsIconOpensThePanelBesideItWhichTakesTheKeyboardGivesWayElsewhereAndReminds) {
  const bool xwayland = GetParam();
  SwaySession sway(shots_ / "logs", xwayland, KESTROVA_VIRTUAL_POINTER);
  const Rect bar = sway.bar();
  ASSERT_GT(bar.height, 0);
  // Notes floats at the lower left; with Xwayland it is an X11 window.
  const pid_t notes = sway.start(
      "notes", {"/usr/bin/env", xwayland ? "GDK_BACKEND=x11" : "GDK_BACKEND=wayland", "/usr/bin/python3", "-c", kNotesScript});
  std::optional<Rect> notes_window;
  ASSERT_TRUE(wait_until([&] { return (notes_window = sway.window_of(notes)).has_value(); }, kStartWait))
      << sway.log_tail("notes");
  EXPECT_EQ(sway.shell_of(notes), xwayland ? "xwayland" : "xdg_shell");
  const Shot before = shoot(sway, "desktop");

  // Not paired: the panel shows at start, with the pairing screen and its captcha window.
  AppProgram program(program_folder(sway), environment(sway), {}, sway.launcher());
  // What a failing check tells: the panel's and the page's side, sway's last words and a
  // picture of the screen.
  const auto story = [&](const std::string& picture) {
    shoot(sway, picture);
    return panel_story(program) + "\nsway's log ends:\n" + sway.log_tail("sway");
  };
  ASSERT_TRUE(program.wait_line("mapped", 0, kStartWait));
  ASSERT_TRUE(program.wait_line("child-added", 0, kStartWait));
  // An overlay surface of the layer shell: no window of sway's, so neither tiled nor floating,
  // and without the title bar and border sway gives its windows.
  EXPECT_FALSE(sway.has_window(program.pid()));

  // The icon shows in waybar's tray and stands out from what is drawn around it.
  std::optional<Rect> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = sway.shot().changed(before, bar)).has_value(); }, kStartWait))
      << sway.log_tail("sway");
  const Shot bar_shot = shoot(sway, "bar");
  const Rect around{icon->x - 4, bar.y, icon->width + 8, bar.height};
  EXPECT_GE(bar_shot.pixels_in_contrast(*icon, bar_shot.most_common(around), kVisibleContrast), kVisiblePixels);

  // A click in Notes puts the panel away.
  ASSERT_TRUE(sway.click(notes_window->centre_x(), notes_window->centre_y()));
  ASSERT_TRUE(program.wait_line("unmapped", 0, kEventWait)) << story("unmapped-missed");
  ASSERT_TRUE(sway.click(kRestX, kRestY, 0));
  const Shot behind = sway.shot();

  // A click on the icon opens the panel below the bar in the corner the tray is in, beside the
  // icon: waybar tells only the point inside the icon.
  double last_click = 0;
  const auto click_icon = [&] {
    after_focus_grace(program);
    last_click = apart_from_last_click(last_click);
    EXPECT_TRUE(sway.click(icon->centre_x(), icon->centre_y()));
    EXPECT_TRUE(sway.click(kRestX, kRestY, 0));
  };
  click_icon();
  ASSERT_TRUE(program.wait_line("mapped", 1, kEventWait)) << story("mapped-missed");
  const Rect below_bar{0, bar.bottom(), bar.width, sway.bounds().height - bar.bottom()};
  std::optional<Rect> panel;
  ASSERT_TRUE(wait_until(
      [&] {
        panel = sway.shot().changed(behind, below_bar);
        return panel && panel->width >= 400 - kEdgeSlack && panel->height >= 640 - kEdgeSlack;
      },
      kEventWait));
  EXPECT_NEAR(panel->y, bar.bottom() + kMargin, kEdgeSlack);
  EXPECT_NEAR(panel->right(), sway.bounds().right() - kMargin, kEdgeSlack);
  EXPECT_TRUE(panel->x <= icon->centre_x() && icon->centre_x() <= panel->right()) << panel->x;
  EXPECT_FALSE(sway.has_window(program.pid()));

  // It has the keyboard: typing lands in the code field.
  ASSERT_TRUE(wait_until([&] { return page_focused(program, true); }, kEventWait)) << story("focus-missed");
  ASSERT_TRUE(sway.type("ABCD"));
  EXPECT_TRUE(wait_until([&] { return code_field(program) == "ABCD"; }, kEventWait)) << code_field(program);
  shoot(sway, "panel-shown");

  // Work in Notes, then back: the panel takes the keyboard again.
  ASSERT_TRUE(sway.click(notes_window->centre_x(), notes_window->centre_y()));
  ASSERT_TRUE(program.wait_line("unmapped", 1, kEventWait)) << story("unmapped-missed");
  // Put away, the page is out of sight: the security check's time limits wait for its return.
  EXPECT_TRUE(program.wait_page("return document.visibilityState === 'hidden'", kEventWait)) << story("still-in-sight");
  ASSERT_TRUE(sway.type("notes"));
  click_icon();
  ASSERT_TRUE(program.wait_line("mapped", 2, kEventWait)) << story("mapped-missed");
  ASSERT_TRUE(wait_until([&] { return page_focused(program, true); }, kEventWait)) << story("focus-missed");
  ASSERT_TRUE(sway.type("EFGH"));
  EXPECT_TRUE(wait_until([&] { return code_field(program) == "ABCDEFGH"; }, kEventWait)) << code_field(program);

  // A second click on the icon puts it away.
  click_icon();
  ASSERT_TRUE(program.wait_line("unmapped", 2, kEventWait)) << story("unmapped-missed");
  // So does a click on the bare desktop.
  click_icon();
  ASSERT_TRUE(program.wait_line("mapped", 3, kEventWait)) << story("mapped-missed");
  ASSERT_TRUE(wait_until([&] { return page_focused(program, false); }, kEventWait)) << story("focus-missed");
  ASSERT_TRUE(sway.click(kRestX, kRestY));
  ASSERT_TRUE(program.wait_line("unmapped", 3, kEventWait)) << story("unmapped-missed");

  // The reminder goes to mako, which shows it in the output's top right corner.
  const Shot quiet = sway.shot();
  reminder_reaches_the_server(program, "mako");
  const Rect bubbles{sway.bounds().width / 2, bar.bottom(), sway.bounds().width / 2, 200};
  EXPECT_TRUE(wait_until([&] { return sway.shot().differing(quiet, bubbles) > kBubblePixels; }, kEventWait));
  shoot(sway, "reminder");

  // The tray menu's quit ends it.
  quit_from_tray(program);
}

INSTANTIATE_TEST_SUITE_P(Sessions, SwayDesktop, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithXwayland" : "WithoutXwayland"; });

}  // namespace
}  // namespace kestrova_test
