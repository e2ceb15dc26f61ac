// GNOME Shell 43 as a Wayland compositor for the end-to-end runs: `gnome-shell --wayland
// --headless` with one virtual monitor, the AppIndicator extension that puts tray icons in the
// top bar, and the Xwayland server the shell starts for X11 programs. The test's private
// session bus and home (with_keyring.sh) are the session's; its system bus is the test's own
// (the shell dies in its login manager code without one).
//
// Once up, this process takes the session's variables (WAYLAND_DISPLAY, DISPLAY and XAUTHORITY
// of its Xwayland, XDG_SESSION_TYPE=wayland, …), so a program it starts runs as a GNOME session
// would start it, and an X11 `Screen` opened afterwards sees the X11 programs' windows.
//
// The screen as a person sees and drives it goes through the shell itself: pictures through
// org.gnome.Shell.Screenshot (the shell answers only callers it knows: this process owns
// org.gnome.Screenshot for that), the pointer and the keyboard through a remote desktop session
// of org.gnome.Mutter.RemoteDesktop (which shows its indicator in the top bar while it runs).
//
//   kestrova_test::GnomeWaylandSession gnome(logs, system_bus.address());
//   kestrova_test::Screen x11;        // the Xwayland display, for windows' places
//   gnome.click(icon.centre_x(), icon.centre_y(), 1, 2);
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <functional>
#include <string>
#include <string_view>

#include "support/desktop_screen.hpp"
#include "support/session_programs.hpp"

namespace kestrova_test {

class GnomeWaylandSession {
 public:
  // Brings the shell up and waits until it runs with its tray host and its Xwayland, out of its
  // overview and without the greeting it shows a root session; throws with its log otherwise.
  GnomeWaylandSession(const std::filesystem::path& logs, const std::string& system_bus);
  ~GnomeWaylandSession();
  GnomeWaylandSession(const GnomeWaylandSession&) = delete;
  GnomeWaylandSession& operator=(const GnomeWaylandSession&) = delete;

  std::string log_tail() const;
  Rect bounds() const;
  // The top bar.
  Rect top_bar() const;
  Shot shot() const;

  // The pointer (button 1 left, 3 right; `clicks` 2 a double click) and the keyboard.
  bool click(int x, int y, int button = 1, int clicks = 1) const;
  bool type(std::string_view text) const;
  // Keys by their X keysyms (0xff1b: Escape), pressed in order and released in reverse: one
  // key, or a shortcut such as Alt+F4.
  bool key(std::initializer_list<unsigned> keysyms) const;

 private:
  void bring_up(const std::string& system_bus);
  void end();
  void wait_ready(std::string_view until, const std::function<bool()>& ready) const;
  bool call(const char* method, GVariant* parameters) const;
  bool move(int x, int y) const;

  std::filesystem::path logs_;
  SessionPrograms programs_;
  pid_t shell_ = -1;
  GDBusConnection* bus_ = nullptr;
  guint screenshot_name_ = 0;
  std::string remote_session_;
};

}  // namespace kestrova_test
