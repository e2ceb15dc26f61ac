// Which of GDK's display backends the program asks for, decided before GTK starts.
//
// X11 comes first, as a window on it can place itself under the tray icon: on an X server and on
// Xwayland in a GNOME session. A Wayland session whose compositor offers wlr-layer-shell (sway and
// other wlroots compositors, KDE's kwin_wayland) gets the Wayland backend first even where
// Xwayland runs: there the panel is an overlay surface that the compositor keeps beside its bar,
// while an Xwayland window would float wherever the compositor puts it. GDK_BACKEND, when the
// user sets it, still decides.
//
//   gdk_set_allowed_backends(kestrova_shell::allowed_backends());
#pragma once

namespace kestrova_shell {

// "wayland,x11" in a Wayland session (WAYLAND_DISPLAY and DISPLAY both set) whose compositor
// offers wlr-layer-shell; "x11,wayland" otherwise. Connects to the compositor for a moment.
const char* allowed_backends();

}  // namespace kestrova_shell
