// The program's one copy on the session bus: registering the application decides whether this
// process is that copy or a launch that hands its command line to the copy already running.
#pragma once

#include <gio/gio.h>

namespace kestrova_shell {

// How many times a later launch asks a busy running copy before it gives up.
inline constexpr int kRegisterAttempts = 4;

// Registers `application` (g_application_register). A later launch asks the running copy for
// its actions while it registers, and GLib gives that question 25 s; a copy whose main loop is
// busy for longer (a slow start on a loaded machine) would fail the launch with "Timeout was
// reached". A question that timed out is asked again, up to `attempts` times in all; any other
// failure, or the last time-out, is returned in `error`.
bool register_single_instance(GApplication* application, int attempts, GError** error);

}  // namespace kestrova_shell
