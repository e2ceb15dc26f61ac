// Real desktop environments for the end-to-end runs, brought up by the test itself on its
// virtual display (with_display.sh) and its private session bus (dbus-run-session): XFCE 4.18
// (xfwm4 with its compositor, xfce4-panel whose status tray shows StatusNotifierItems,
// xfdesktop, xfsettingsd and xfce4-notifyd), GNOME Shell 43 as an X11 compositor, with or
// without the AppIndicator extension, and KDE Plasma 5.27 on X11 (kwin_x11 compositing,
// plasmashell with its panel's system tray and notifications, the settings portal).
//
// The session's programs keep their settings in the private home the test runs in
// (with_keyring.sh), and the bus starts the services they call for (xfconfd, the settings
// portal) with the session's environment, as a login session's bus would. Each program runs
// in a process group of its own with its messages in a log beside the screenshots, and is
// ended with the session, the last started first.
//
//   kestrova_test::XfceSession xfce(logs, /*dark=*/true);
//   xfce.set_dark(false);             // the theme, as XFCE's Appearance dialog sets it
//   xfce.set_compositing(false);
//
//   kestrova_test::GnomeSession gnome(logs, system_bus.address(), /*appindicator=*/true);
//   gnome.set_colour_scheme("prefer-dark");
//
//   kestrova_test::KdeSession kde(logs, /*dark=*/false);
//   kde.set_dark(true);               // Breeze Dark: its Plasma style and colour scheme
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/desktop_screen.hpp"
#include "support/session_programs.hpp"

namespace kestrova_test {

class DesktopSession {
 public:
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // The variables the session's programs run with, beyond this process's own ("NAME=value");
  // a program started on the desktop gets them too.
  const std::vector<std::string>& variables() const { return variables_; }
  // The last lines of the log of the session's program `name`, for a failing test to show.
  std::string log_tail(std::string_view name) const;
  // The process of the session's program `name`; -1 when there is none.
  pid_t pid_of(std::string_view name) const;
  // Whether `name` has an owner on the session bus, or on the bus of `connection`.
  static bool bus_name_owned(const std::string& name);
  static bool bus_name_owned(GDBusConnection* connection, const std::string& name);
  // An empty folder of portal backends: a session that names it (XDG_DESKTOP_PORTAL_DIR) gets
  // a settings portal that knows no preference, as a desktop without a backend of its own
  // has, rather than another desktop's backend that happens to be installed.
  static std::string without_portal_backends();
  // Tells the session bus the environment to start its services with: this process's display
  // and private home, and `variables` ("NAME=value").
  static void update_activation_environment(const std::vector<std::string>& variables);

 protected:
  // `folder` receives the programs' logs; `variables` are added to this process's environment
  // for the session's programs and for the bus's activations.
  DesktopSession(std::filesystem::path folder, std::vector<std::string> variables);
  ~DesktopSession();

  // Starts one program of the session (argv[0] an absolute path); throws when it cannot.
  pid_t start(const std::string& name, std::vector<std::string> argv);
  // Waits for `ready` (`until` says what it waits for), failing with the program's log and a
  // picture of the screen when it ends first or the bound passes.
  void wait_ready(const std::string& name, pid_t pid, std::string_view until, const std::function<bool()>& ready) const;
  // Runs a settings tool to its end in the session's environment; whether it succeeded.
  bool run(const std::vector<std::string>& argv) const;

  Screen screen_;

 private:
  std::vector<std::string> environment() const;

  std::filesystem::path folder_;
  std::vector<std::string> variables_;
  // Declared last: the programs end before anything else of the session goes.
  SessionPrograms programs_;
};

class XfceSession : public DesktopSession {
 public:
  // Brings the desktop up with the dark theme (Adwaita-dark) or the light one (Adwaita).
  XfceSession(const std::filesystem::path& folder, bool dark);
  ~XfceSession();

  // Changes the desktop's theme while it runs.
  bool set_dark(bool dark);
  // Switches xfwm4's compositor on or off and waits until the screen says so.
  bool set_compositing(bool on);
  // The panel across the top of the screen.
  Rect panel() const;
};

// The screen of a GNOME Shell session as `settle_gnome_shell` needs it.
struct GnomeScreen {
  std::function<Shot()> shot;
  std::function<bool(int x, int y)> click;
  std::function<Rect()> top_bar;
};

// Brings a GNOME Shell that has just come up (on the session bus) to its bare desktop: out of
// the overview it opens after its start-up animation and, in a session run as root, without
// the greeting banner that stays until clicked. `wait` waits until a condition holds, failing
// with what it waited for.
void settle_gnome_shell(const std::function<void(std::string_view until, const std::function<bool()>& ready)>& wait,
                        const GnomeScreen& screen);

class GnomeSession : public DesktopSession {
 public:
  // Brings GNOME Shell up on the display, its system bus at `system_bus` (the test's own, with
  // its stand-in for logind), the AppIndicator extension on or off, and out of the overview it
  // starts in.
  GnomeSession(const std::filesystem::path& folder, const std::string& system_bus, bool appindicator);
  ~GnomeSession();

  // Switches the AppIndicator extension on or off, as the Extensions app does, and waits until
  // the tray host it brings is on the bus, or gone.
  bool set_appindicator(bool on);
  // The desktop's colour scheme ("default", "prefer-dark", "prefer-light"), as its settings set it.
  bool set_colour_scheme(std::string_view scheme);
  // The top bar.
  Rect top_bar() const;
};

class KdeSession : public DesktopSession {
 public:
  // Brings Plasma up with Breeze, or Breeze Dark; its panel holds the system tray alone.
  KdeSession(const std::filesystem::path& folder, bool dark);
  ~KdeSession();

  // Applies Breeze Dark or Breeze while the desktop runs: the Plasma style and the colour scheme.
  bool set_dark(bool dark);
  // The panel along the bottom of the screen.
  Rect panel() const;
};

}  // namespace kestrova_test
