// A sway session for the end-to-end runs on Wayland: sway 1.7 headless (software rendering, no
// input devices), waybar as its bar with the tray in waybar's default style, mako for
// notifications, and a keyring, each on a session bus of the session's own.
//
// sway refuses to run as root, and the tests run as root in CI: the whole session (its bus,
// sway, waybar, mako, the keyring and the programs started on it) runs as the unprivileged
// user 65534 in a folder of its own that serves as its home and runtime folder. No user is
// created. This process takes the session's variables (HOME, the XDG folders, the session bus,
// WAYLAND_DISPLAY and, with Xwayland, DISPLAY) so that what it starts, and its own connections
// to the bus, are the session's; root may use the session's sockets.
//
// The screen as a person sees and drives it: pictures with grim, keys with wtype, clicks with
// the tests' virtual pointer (kestrova-virtual-pointer). Each program of the session logs into
// the folder given, and is ended with the session, the last started first.
//
//   kestrova_test::SwaySession sway(logs, /*xwayland=*/true);
//   kestrova_test::AppProgram program(sway.folder(), {...}, {}, sway.launcher());
//   sway.click(icon.centre_x(), icon.centre_y());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_core/json.hpp"
#include "kestrova_platform/os/bus.hpp"
#include "support/desktop_screen.hpp"
#include "support/private_bus.hpp"
#include "support/session_programs.hpp"

namespace kestrova_test {

class SwaySession {
 public:
  // Brings the session up, with Xwayland or without, clicking with the tests' `virtual_pointer`
  // tool; throws with the log of the program that did not come up.
  SwaySession(const std::filesystem::path& logs, bool xwayland, const std::filesystem::path& virtual_pointer);
  ~SwaySession();
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  // The session user's own folder, for the files of the programs started on it.
  const std::filesystem::path& folder() const { return home_; }
  // The command line prefix that runs a program as the session's user.
  std::vector<std::string> launcher() const;
  // Starts a program of the session as its user, its messages in <logs>/<name>.log, its
  // standard input from `input` (nothing without one).
  pid_t start(const std::string& name, const std::vector<std::string>& command,
              const std::filesystem::path& input = {});
  // The last lines of that log.
  std::string log_tail(std::string_view name) const;

  // The whole output, and the bar across its top (the strip above the work area).
  Rect bounds() const;
  Rect bar() const;
  Shot shot() const;
  // sway's tree of outputs, workspaces and windows (swaymsg -t get_tree).
  kestrova_core::json::Value tree() const;
  // The window of process `pid` in sway's tree, in output coordinates; none while there is
  // none. Overlay surfaces (the layer shell) are not windows and never show here.
  std::optional<Rect> window_of(pid_t pid) const;
  // Whether a window of process `pid` is in the tree, tiled or floating.
  bool has_window(pid_t pid) const { return window_of(pid).has_value(); }
  // How that window reached sway: "xdg_shell" (a Wayland program), "xwayland"; "" for none.
  std::string shell_of(pid_t pid) const;

  // The pointer and the keyboard; false when the tool failed. Button 0 only moves the pointer.
  bool click(int x, int y, int button = 1, int clicks = 1) const;
  bool type(std::string_view text) const;
  bool key(std::string_view name) const;

 private:
  void bring_up(bool xwayland);
  // Ends the session's programs, the last started first, and removes its folder.
  void end();
  // The tree's node of the window of process `pid`; none without one.
  std::optional<kestrova_core::json::Value> window_node(pid_t pid) const;
  // Runs a tool as the session's user to its end, its output into `output` when given.
  int run_tool(const std::vector<std::string>& command, const std::filesystem::path& output = {}) const;
  void wait_ready(const std::string& name, pid_t pid, std::string_view until, const std::function<bool()>& ready);
  // Whether `name` has an owner on the session's bus.
  bool owned(const std::string& name) const;

  std::filesystem::path home_;
  std::filesystem::path sway_socket_;
  std::filesystem::path virtual_pointer_;
  PrivateBus bus_;
  // This process's own connection to the session's bus. Not GLib's shared session bus: that
  // one stays on whichever bus the environment named when it was first asked for, and a
  // previous session's bus, gone, answers nothing.
  kestrova_platform::os::bus::Object<GDBusConnection> connection_;
  // Declared last: the programs end before the bus goes.
  SessionPrograms programs_;
};

}  // namespace kestrova_test
