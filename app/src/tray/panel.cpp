/*
 * Decides where the tray panel goes and when it shows or hides. A click stores the icon's
 * rectangle; showing reads it back, converts it to physical pixels, finds the monitor there and
 * sets the window's position before making it visible. Hiding stamps the time, which toggling
 * compares with a grace period. Rectangle and stamp have separate locks, and the free functions
 * act on one process-wide panel.
 */
#include "kestrova_app/tray/panel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrova_app::tray {

// Casting a double beyond the int32 range is undefined, so both ends saturate. Halves round away
// from zero: 2.5 gives 3, -2.5 gives -3.
std::int32_t round_to_pixel(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

std::optional<run::Area> to_physical(const run::IconRect& icon, double scale) {
  const bool needs_scale = icon.position_unit == run::Unit::logical || icon.size_unit == run::Unit::logical;
  // Only a logical unit needs a usable scale; a wholly physical rectangle passes whatever the
  // scale is.
  if (needs_scale && !(std::isnormal(scale) && scale > 0)) return std::nullopt;
  const double position_factor = icon.position_unit == run::Unit::logical ? scale : 1.0;
  const double size_factor = icon.size_unit == run::Unit::logical ? scale : 1.0;
  return run::Area{icon.x * position_factor, icon.y * position_factor, icon.width * size_factor,
                   icon.height * size_factor};
}

// Stretches a point in the strip above or below the work area to that strip's height: with the
// monitor top at 0 and the work area from 32, y = 10 gives top 0, height 32.
run::Area icon_area(double x, double y, const run::Area& monitor, const run::Area& workarea) {
  const double work_bottom = workarea.y + workarea.height;
  if (y >= monitor.y && y < workarea.y) return {x, monitor.y, 0, workarea.y - monitor.y};
  if (y >= work_bottom && y < monitor.y + monitor.height) return {x, work_bottom, 0, monitor.y + monitor.height - work_bottom};
  return {x, y, 0, 0};
}

Position placement(const run::Area& icon, double scale, const run::Size& window, const run::Area& monitor) {
  const double margin = kMarginPoints * scale;
  const double lo = monitor.x + margin;
  // std::clamp needs lo <= hi, so a window too wide for the monitor starts at the left margin.
  // With margin 8, a 400 wide window centred at 1912 on a 1920 wide monitor moves from 1712 to
  // 1512.
  const double hi = std::max(monitor.x + monitor.width - window.width - margin, lo);
  const double x = std::clamp(icon.x + icon.width / 2 - window.width / 2, lo, hi);
  const bool upper_half = icon.y < monitor.y + monitor.height / 2;
  const double y = upper_half ? icon.y + icon.height + margin : icon.y - window.height - margin;
  return {round_to_pixel(x), round_to_pixel(y)};
}

Panel::Panel(Clock clock) : clock_(std::move(clock)) {}

void Panel::record_click(const run::IconRect& rect) {
  std::lock_guard lock(icon_lock_);
  icon_ = rect;
}

std::optional<run::IconRect> Panel::icon_rect() const {
  std::lock_guard lock(icon_lock_);
  return icon_;
}

void Panel::show(run::Shell& shell) const {
  if (!shell.main_window_found()) return;
  // Placement is skipped whenever a value it needs is missing; the panel still shows.
  [&] {
    const auto icon = icon_rect();
    if (!icon) return;
    const auto scale = shell.scale_factor();
    const auto window = shell.outer_size();
    if (!scale || !window) return;
    const auto physical = to_physical(*icon, *scale);
    if (!physical) return;
    const auto monitor = shell.monitor_at(physical->x, physical->y);
    if (!monitor) return;
    const Position at = placement(*physical, *scale, *window, *monitor);
    shell.set_outer_position(at.x, at.y);
  }();
  shell.unminimize();
  shell.show();
  shell.focus();
}

void Panel::hide(run::Shell& shell) {
  const auto visible = shell.main_visible();
  if (!visible || !*visible) return;
  shell.hide_main();
  std::lock_guard lock(hidden_lock_);
  hidden_at_ = clock_();
}

void Panel::toggle(run::Shell& shell) const {
  if (!shell.main_window_found()) return;
  bool recent = false;
  {
    std::lock_guard lock(hidden_lock_);
    // A clock reading earlier than the stored instant counts as recent too.
    recent = hidden_at_ && clock_() - *hidden_at_ < kFocusGrace;
  }
  const auto visible = shell.main_visible();
  if (visible && *visible) {
    // Leaves hidden_at_ alone, so this hide does not itself hold back the next click.
    shell.hide_main();
    return;
  }
  // When hide() ran within the grace period, the click leaves the panel hidden instead of
  // reopening it.
  if (!recent) show(shell);
}

Panel& panel() {
  static Panel* const instance = new Panel();
  return *instance;
}

void show_window(run::Shell& shell) { panel().show(shell); }
void hide_window(run::Shell& shell) { panel().hide(shell); }
void toggle_window(run::Shell& shell) { panel().toggle(shell); }

}  // namespace kestrova_app::tray
