#include "kestrova_shell/placement.hpp"

#include <algorithm>
#include <cmath>

namespace kestrova_shell::placement {
namespace {

bool holds(const Area& area, const Point& point) {
  return point.x >= area.x && point.x < area.x + area.width && point.y >= area.y && point.y < area.y + area.height;
}

const Monitor* monitor_holding(const std::optional<Point>& point, const std::vector<Monitor>& monitors) {
  if (!point) return nullptr;
  const auto found = std::find_if(monitors.begin(), monitors.end(),
                                  [&](const Monitor& monitor) { return holds(monitor.geometry, *point); });
  return found == monitors.end() ? nullptr : &*found;
}

Area icon_area_at(const Point& point, const Monitor& monitor) {
  return kestrova_app::tray::icon_area(point.x, point.y, monitor.geometry, monitor.workarea);
}

// The place under which the panel lands in the work area's corner beside the bar: at its right
// end, where bars keep their tray; below a top bar, or above a bottom one when that is the
// thicker strip.
Area corner_beside_bar(const Monitor& monitor, const Size& window, double scale) {
  const Area& all = monitor.geometry;
  const Area& work = monitor.workarea;
  const double top_strip = work.y - all.y;
  const double bottom_strip = all.y + all.height - (work.y + work.height);
  const double margin = kestrova_app::tray::kMarginPoints * scale;
  const double centre = work.x + work.width - margin - window.width / 2;
  return {centre, bottom_strip > top_strip ? work.y + work.height : work.y, 0, 0};
}

int points(double pixels, double scale) { return std::max(0, int(std::lround(pixels / scale))); }

}  // namespace

bool on_strip(const Point& point, const Monitor& monitor) {
  return holds(monitor.geometry, point) && !holds(monitor.workarea, point);
}

std::optional<Area> icon_place(const std::optional<Point>& point, const std::optional<Point>& pointer,
                               const std::vector<Monitor>& monitors, const Size& window, double scale) {
  if (monitors.empty()) return std::nullopt;
  const Monitor* at_point = monitor_holding(point, monitors);
  if (at_point && on_strip(*point, *at_point)) return icon_area_at(*point, *at_point);
  if (const Monitor* at_pointer = monitor_holding(pointer, monitors)) return icon_area_at(*pointer, *at_pointer);
  return corner_beside_bar(at_point ? *at_point : monitors.front(), window, scale);
}

LayerAnchors layer_anchors(const kestrova_app::tray::Position& at, const Size& window, const Area& monitor,
                           double scale) {
  if (!(std::isnormal(scale) && scale > 0)) scale = 1;
  const double above = at.y - monitor.y;
  const double below = monitor.y + monitor.height - (at.y + window.height);
  // A panel taller than the monitor hangs from the top.
  const bool top = below < 0 || above <= below;
  return {top, points(top ? above : below, scale), points(at.x - monitor.x, scale)};
}

}  // namespace kestrova_shell::placement
