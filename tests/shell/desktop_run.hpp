// What the end-to-end runs on real desktops share: the probe build of the program started on
// a desktop that the test brings up (real_desktop.hpp) against the service double, and what a
// person does with it there: looks at the tray icon, clicks it, types, clicks elsewhere,
// right-clicks, and watches the reminders come. Pictures of the whole screen go into the build
// folder's screenshots/desktop/<desktop>/.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/app_run.hpp"
#include "support/bus_monitor.hpp"
#include "support/desktop_screen.hpp"
#include "support/fake_logind.hpp"
#include "support/private_bus.hpp"
#include "support/real_desktop.hpp"
#include "support/service_double.hpp"
#include "support/slowdown.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_item_client.hpp"

namespace kestrova_test {

using namespace std::chrono_literals;

// Bounds on the program's start and on its answer to one step, stretched in the sanitizer
// builds, whose program runs several times slower.
inline constexpr auto kStartWait = scaled_wait(180s);
inline constexpr auto kEventWait = scaled_wait(60s);
// The least contrast with the panel behind it that makes the icon visible (WCAG's for
// graphics), and how many of its pixels must reach it.
inline constexpr double kVisibleContrast = 3.0;
inline constexpr int kVisiblePixels = 20;

// Another program's window on the desktop ("Notes", a text view whose caret does not blink, so
// that pictures of the screen differ only where something happened), to work in and click on: a
// Python script for /usr/bin/python3 -c, its window's top-left corner at the two arguments if
// given, else at the lower left.
extern const char* const kNotesScript;

// That window, started on the desktop's session, its top-left corner `at` (where the program's
// panel does not open over it).
class OtherWindow {
 public:
  explicit OtherWindow(const DesktopSession& session, std::pair<int, int> at = {40, 540});
  ~OtherWindow();
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;
  pid_t pid() const { return pid_; }
  // Its window on screen, once it shows where it asked to be.
  std::optional<Rect> wait_shown(const Screen& screen);
  // Where it showed (see `wait_shown`).
  const Rect& area() const { return area_; }

 private:
  std::pair<int, int> at_;
  Rect area_;
  pid_t pid_ = -1;
};

// The address of the session bus the environment names now; throws without one.
std::string session_bus_address();

// What the tray host does with the program's icon, as the session bus carries it: the
// opening and closing of the icon's menu and the choices in it (the host tells the item's
// menu of each), and the activations of the item. A host sends them in the order it does
// them, so once an activation is seen, every menu event before it is too.
class HostCalls {
 public:
  HostCalls();
  // Whether the host shows the icon's menu.
  bool menu_open();
  // How many items of the menu were chosen, and how many activations came.
  std::size_t choices();
  std::size_t activations();
  // How many times the host opened the menu.
  std::size_t menus_opened();
  // Waits until the menu is open (or closed) within the wait.
  bool wait_menu(bool open);
  // Every call seen, with its time on the monotonic clock (ms), for a failing check to tell.
  std::string told();

 private:
  std::vector<BusMonitor::Call> events();
  BusMonitor monitor_;
};

// The text in the pairing screen's code field, without the dash that groups it.
std::string code_field(AppProgram& program);
// Whether the page has the focus, with the caret in the pairing screen's code field when
// `in_field`.
bool page_focused(AppProgram& program, bool in_field);
// When the program's panel showed and hid (the monotonic clock's ms), whether its page has the
// focus and where, and how the program's log ends: for a failing check to tell.
std::string panel_story(AppProgram& program);
// The folder for a run's pictures of the screen, screenshots/desktop/<desktop> in the build
// folder, emptied of an earlier run's.
std::filesystem::path fresh_screenshots(const std::string& desktop);
// The program's tray item on the session bus, known by the name of the program's connection
// that exports it.
TrayItemClient tray_item_of(const AppProgram& program);
// Ends the program through its tray menu's quit, and checks it ended with 0. The process may be
// gone before its answer to the click leaves: its exit status tells.
void quit_from_tray(AppProgram& program);
// A double click on the tray icon of GNOME's extension, until the panel shows or hides: tried
// again when it did not, or when the icon's menu that a busy shell opened took the panel away
// again, after closing that menu. `host` watches the host's calls; `double_click` clicks twice, `escape` presses Escape, `shoot` saves a picture of a miss,
// `again` is told of each new try.
void double_click_icon(AppProgram& program, HostCalls& host, const std::function<bool()>& double_click,
                       const std::function<bool()>& escape, const std::function<void(const std::string&)>& shoot,
                       const std::function<void()>& again);
// Waits until a click on the tray icon is no longer taken for the click that hid the panel as
// it lost the focus: a person's next click comes later, and so does the test's.
void after_focus_grace(AppProgram& program);
// Waits until a click on the icon is no longer the second or third of a double or triple click
// with the one at `last_click_ms` (the monotonic clock; 0 for none): a host takes those for one
// gesture, and waybar activates the item at each of its presses (GTK's double-click time is
// 400 ms, and a triple click may take twice that). A person's separate clicks stand further apart.
// Returns the time to count the next click from.
double apart_from_last_click(double last_click_ms);
// A posture reminder goes to the desktop's notification server (on this process's session
// bus), the process whose command line names `server`: the call seen on the bus.
void reminder_reaches_the_server(AppProgram& program, std::string_view server);

class DesktopRun : public ::testing::Test {
 protected:
  explicit DesktopRun(const std::string& desktop);

  // The program's environment on `session`: the service double, the system bus with its
  // stand-in for logind, and the desktop's own variables.
  std::vector<std::string> environment(const DesktopSession& session) const;
  // Pairs this computer the way the pairing screen does, through the engine's own code.
  void pair();
  // A picture of the whole screen, also saved as <name>.png.
  Shot shoot(const std::string& name);

  // The program's tray icon inside `strip` (the panel), found where the screen comes to differ
  // from `before` (the strip before the program ran); none when it does not show.
  std::optional<Rect> wait_icon(const Shot& before, const Rect& strip);
  // Whether the icon stands out from the panel behind it: enough of its pixels at the least
  // contrast with the panel's own colour.
  static bool visible(const Shot& shot, const Rect& icon, const Rect& strip);
  // The program's icon once it shows in `strip` (see `wait_icon`), checked visible in a picture
  // saved as <name>.png; none, failing the test with the end of `host`'s log, when it does not
  // show.
  std::optional<Rect> visible_icon(const Shot& before, const Rect& strip, const std::string& name,
                                   const DesktopSession& session, std::string_view host);
  // The program's tray item, as the tray host reads it.
  TrayItemClient item(const AppProgram& program);

  // A click on the icon's middle (`clicks` 2: a double click). A click that comes so soon
  // after the panel hid on losing the focus is taken for the click that took the focus: a
  // person's next click comes later, and so does this one.
  void click_icon(AppProgram& program, const Rect& icon, int clicks = 1);
  // The panel's window on screen, once it shows; none when it does not.
  std::optional<Rect> wait_panel(const AppProgram& program);
  // A picture of the screen once `area` has stopped changing (a compositor's fades are over).
  Shot settled_shot(const Rect& area);
  // Whether a window's contents show in `area` of `shot`: text and pictures, not one colour.
  static bool drawn(const Shot& shot, const Rect& area);
  // Whether they show on screen within the wait.
  bool wait_drawn(const Rect& area);
  // Whether a window of process `pid` shows its contents within the wait; a window at the
  // place of `besides` does not count, nor with `type` one of another type (see
  // Screen::windows_of).
  bool wait_window_drawn(pid_t pid, const std::optional<Rect>& besides = std::nullopt, std::string_view type = {});
  // Whether the program's panel has the keyboard's focus within the wait: the screen gives
  // its window the focus and the page has it too; with `in_field`, the caret is in the code
  // field, which a person waits to see before typing (the page moves it there a moment after
  // the window takes the focus).
  bool wait_focus(AppProgram& program, bool in_field = false);
  // When the test clicked the icon, what the tray host did with the item (its activations and
  // menu), when the panel showed and hid (the monotonic clock's ms), which process has the
  // keyboard's focus, whether the page has it and where, and how the program's log ends, for a
  // failing check to tell: a hide right after a show that no activation of the host's came
  // between was a loss of focus, one right after a second activation was the host's toggle.
  std::string history(AppProgram& program) const;
  // Whether the four corners of `panel` show what `behind` (the screen without the panel) shows
  // there, and the middle of its edges the panel itself.
  bool corners_rounded(const Shot& shot, const Shot& behind, const Rect& panel);

  // With the panel shown at start: a click in `other` (another program's window, shown) hides
  // it, captcha window and all, and gives that window the keyboard; `clicks` on the icon (2: a
  // double click) show it next to the icon, beside `strip`, inside the screen and with the
  // keyboard, so that typing lands in the code field; after typing in the other window, the
  // same again, though the panel's last key press is older than that work, with the security
  // check still waiting for its click; and `clicks` on the icon hide it. Leaves the panel hidden.
  void toggles_with_the_keyboard(AppProgram& program, const Rect& icon, const Rect& strip, const OtherWindow& other,
                                 int clicks);
  // Whether `panel` lies beside `strip` (a panel at the screen's top or bottom edge) on the
  // screen's side of it, no further than a small gap away.
  bool beside(const Rect& panel, const Rect& strip) const;

  // The program started unpaired shows its panel at once, with the pairing screen's captcha
  // window in it; the panel's window carries the desktop entry's id as its WM_CLASS, the class
  // the bundle's desktop entry names (StartupWMClass), so that the desktop shows the entry's
  // name and icon for it.
  void shows_its_panel_at_start(AppProgram& program);

  // The right click in the code field offers the web view's menu with Paste, the panel stays
  // while it is open, and Paste fills the field from the clipboard; a right click on the
  // screen's text shows no menu.
  void paste_from_the_menu(AppProgram& program, const Rect& panel);

  Screen screen_;
  std::filesystem::path shots_;
  PrivateBus system_bus_;
  FakeLogind logind_{system_bus_.address()};
  ServiceDouble service_;
  TempDir folder_;
  // When each click on the icon began, on the monotonic clock (ms).
  std::vector<double> icon_clicks_;
  // The tray host's calls since the test's first click on the icon.
  std::unique_ptr<HostCalls> host_calls_;
};

}  // namespace kestrova_test
