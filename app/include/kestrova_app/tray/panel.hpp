// The panel window's side of the tray: showing the page's window under the tray icon, hiding
// it when it loses the focus, and toggling it from the icon without the very click that took
// the focus away opening it again.
//
// The process keeps one `Panel` (`panel()`): the icon rectangle of the last left click and
// the time of the last focus-loss hide, each behind its own lock. Placement is worked out
// from values asked at the moment of showing, in 64-bit floats, and rounded once at the end.
//
//   tray::panel().record_click(rect);   // the icon's click handler
//   tray::toggle_window(shell);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "kestrova_app/run/shell.hpp"

namespace kestrova_app::tray {

// A click on the icon less than this long after a focus-loss hide does not show the panel.
inline constexpr std::chrono::milliseconds kFocusGrace{400};
// The gap between the icon (or the monitor's edge) and the panel, in points.
inline constexpr double kMarginPoints = 6.0;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Where the panel's outer top-left corner goes: centred under the icon (above it when the
// icon is in the lower half of its monitor), kept `kMarginPoints` × scale inside the
// monitor's width. `icon` is already in physical pixels.
Position placement(const run::Area& icon, double scale, const run::Size& window, const run::Area& monitor);

// Half away from zero; saturated to the 32-bit range; not-a-number gives 0.
std::int32_t round_to_pixel(double value);

// The icon's rectangle when the tray host tells only the point that was clicked (physical
// pixels): the point's column across the panel strip that holds it, the band between the
// monitor's edge and its work area, so that the panel window goes below a top panel (above a
// bottom one) instead of over it. A point inside the work area stands alone, with no size.
run::Area icon_area(double x, double y, const run::Area& monitor, const run::Area& workarea);

// The icon rectangle in physical pixels; nullopt when a logical part needs a scale factor
// that is not a positive normal number.
std::optional<run::Area> to_physical(const run::IconRect& icon, double scale);

class Panel {
 public:
  explicit Panel(Clock clock = std::chrono::steady_clock::now);

  // Keeps the icon rectangle of a left click for later placements.
  void record_click(const run::IconRect& rect);
  std::optional<run::IconRect> icon_rect() const;

  // Shows the panel, placed under the last clicked icon when there is one, unminimized and
  // focused. Does nothing while the lookup of "main" finds nothing.
  void show(run::Shell& shell) const;
  // The focus-loss hide: hides a visible panel and records when.
  void hide(run::Shell& shell);
  // The icon's left click: hides a visible panel; shows a hidden one unless it was hidden by
  // a focus loss less than `kFocusGrace` ago.
  void toggle(run::Shell& shell) const;

 private:
  Clock clock_;
  mutable std::mutex icon_lock_;
  std::optional<run::IconRect> icon_;
  mutable std::mutex hidden_lock_;
  std::optional<std::chrono::steady_clock::time_point> hidden_at_;
};

// The process's panel state, made on first use and never destroyed.
Panel& panel();

// The process's panel: `show`, `hide` and `toggle` of `panel()`.
void show_window(run::Shell& shell);
void hide_window(run::Shell& shell);
void toggle_window(run::Shell& shell);

}  // namespace kestrova_app::tray
