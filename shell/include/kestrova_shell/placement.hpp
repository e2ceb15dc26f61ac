// Where the panel goes on the desktop the program runs on: the rules that turn what a tray host
// tells of a click into the place of its icon, and a position on the screen into the anchors of
// a Wayland overlay surface (wlr-layer-shell). Pure functions over physical pixels: the window
// asks the display for its monitors and the pointer, and applies the answer.
//
// Hosts differ in what they send with a click. XFCE's and KDE's panels and GNOME's extension send
// the click's point on the screen, which lies on the panel strip that holds the icon; waybar sends
// the point inside the icon ((9, 13) for any icon anywhere), which lies on no strip. A point on no
// strip is not the icon's place: the pointer's position stands for it where the display can tell
// one (X11); elsewhere (native Wayland, which tells neither the pointer nor the work area) the
// panel goes into the corner of the work area beside the bar, where bars keep their tray.
//
//   const auto icon = placement::icon_place(point, pointer, monitors, window, scale);
//   ... tray::placement(*icon, …) gives the panel's top-left corner `at` ...
//   const auto anchors = placement::layer_anchors(at, window, monitor, scale);
#pragma once

#include <optional>
#include <vector>

#include "kestrova_app/run/shell.hpp"
#include "kestrova_app/tray/panel.hpp"

namespace kestrova_shell::placement {

using kestrova_app::run::Area;
using kestrova_app::run::Size;

struct Point {
  double x = 0;
  double y = 0;
};

// One monitor in physical pixels: all of it, and the work area that its panels leave (the same
// rectangle where the display tells no work area).
struct Monitor {
  Area geometry;
  Area workarea;
};

// Whether `point` lies on one of `monitor`'s panel strips: the bands between its edges and its
// work area.
bool on_strip(const Point& point, const Monitor& monitor);

// The icon's place for a click that a tray host told as `point` (none when it told nothing),
// with the pointer's position where the display can tell it: the host's point when it lies on a
// panel strip; else the pointer's position; else the corner of the work area beside the bar, on
// the monitor holding the point (else the first), given as the place under which the panel
// window (`window`, physical pixels, at `scale`) lands in that corner. A place on a strip is the
// point's column across the strip (`tray::icon_area`). None without monitors.
std::optional<Area> icon_place(const std::optional<Point>& point, const std::optional<Point>& pointer,
                               const std::vector<Monitor>& monitors, const Size& window, double scale);

// The anchors of an overlay surface that puts the panel's top-left corner at `at` (physical
// pixels) on `monitor`, in the monitor's logical points: to its top edge when the panel lies in
// the monitor's upper half, else to its bottom edge, with the gap to that edge, and to its left
// edge with the gap from it. The compositor keeps such a surface clear of the bars' own zones, so
// the gap to the edge counts from the bar.
struct LayerAnchors {
  bool top = true;
  int edge_gap = 0;
  int left_gap = 0;
};
LayerAnchors layer_anchors(const kestrova_app::tray::Position& at, const Size& window, const Area& monitor,
                           double scale);

}  // namespace kestrova_shell::placement
