// What the program's shell logic asks of the desktop shell, behind one interface.
//
// The run and window events, the panel's placement and toggling and the tray's click and
// menu handlers are written against `Shell` (the tray's texts go through the application
// handle of run/application.hpp); the GTK backend (shell/) implements it, and tests
// drive the same logic through a fake without a display. Every operation may fail: a
// query answers nullopt, an action answers false, and the callers drop those failures as
// their rules say.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrova_app::run {

// A position or size as the tray host reported it: in physical pixels, or in logical
// points that the window's scale factor turns into pixels.
enum class Unit : std::uint8_t { physical, logical };

struct IconRect {
  Unit position_unit = Unit::physical;
  double x = 0;
  double y = 0;
  Unit size_unit = Unit::physical;
  double width = 0;
  double height = 0;
};

// A size or an area in physical pixels.
struct Size {
  double width = 0;
  double height = 0;
};

struct Area {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Whether the window "main" is there with its page, whatever child views (the captcha
  // window) it holds: hiding the panel hides them with it, and they keep their own rules.
  virtual bool main_window_found() = 0;
  virtual std::optional<bool> main_visible() = 0;
  virtual bool hide_main() = 0;
  virtual std::optional<double> scale_factor() = 0;
  // The window's outer size, physical pixels.
  virtual std::optional<Size> outer_size() = 0;
  // The monitor holding the point (physical pixels).
  virtual std::optional<Area> monitor_at(double x, double y) = 0;
  virtual bool set_outer_position(std::int32_t x, std::int32_t y) = 0;
  virtual bool unminimize() = 0;
  virtual bool show() = 0;
  virtual bool focus() = 0;

  // Asks the event loop to end the process with `code`; the run-event handler sees it.
  virtual void request_exit(int code) = 0;
};

}  // namespace kestrova_app::run
