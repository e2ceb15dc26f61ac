// The virtual display as a person sees and drives it, for the end-to-end runs on real
// desktops: pictures of the whole screen and what they show, the windows on it, where the
// keyboard's focus is, and the pointer and keyboard (xdotool).
//
//   kestrova_test::Screen screen;                       // DISPLAY of this process
//   auto shot = screen.shot();
//   shot.save(folder / "panel.png");
//   auto icon = shot.ink({1100, 0, 180, 29}, shot.at(1100, 2));   // what stands out of the panel
//   screen.click(icon->centre_x(), icon->centre_y());
//   auto panel = screen.window_of(program.pid(), "Kestrova");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/wait.hpp"

// Xlib's display connection.
struct _XDisplay;

namespace kestrova_test {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// WCAG's contrast ratio of two colours, 1 to 21.
double contrast(Rgb a, Rgb b);
// Whether no channel of the two differs by more than `tolerance`.
bool near(Rgb a, Rgb b, int tolerance);

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
  bool contains(const Rect& other) const {
    return other.x >= x && other.y >= y && other.right() <= right() && other.bottom() <= bottom();
  }
};

// A picture of the whole screen at one moment.
class Shot {
 public:
  Shot(int width, int height, std::vector<Rgb> pixels);
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const;
  // The colour most pixels of `area` have (a panel's background).
  Rgb most_common(const Rect& area) const;
  // The smallest rectangle inside `area` holding every pixel that differs from `background` by
  // more than `tolerance` in a channel; none when nothing stands out.
  std::optional<Rect> ink(const Rect& area, Rgb background, int tolerance = 24) const;
  // The smallest rectangle inside `area` holding every pixel that differs from the same pixel
  // of `before` by more than `tolerance` in a channel; none when nothing changed.
  std::optional<Rect> changed(const Shot& before, const Rect& area, int tolerance = 24) const;
  // How many pixels of `area` stand out from `background` by a contrast of at least `ratio`.
  int pixels_in_contrast(const Rect& area, Rgb background, double ratio) const;
  // How many different colours `area` shows (a drawn page shows dozens, an empty window one or two).
  std::size_t colours(const Rect& area) const;
  // How many pixels of `area` differ from the same pixels of `other` by more than `tolerance`.
  int differing(const Shot& other, const Rect& area, int tolerance = 24) const;
  // Writes the picture as a PNG; false when it cannot.
  bool save(const std::filesystem::path& png) const;

 private:
  // The smallest rectangle inside `area` holding every pixel for which `counts(x, y)`.
  std::optional<Rect> bounds_of(const Rect& area, const std::function<bool(int, int)>& counts) const;

  int width_;
  int height_;
  std::vector<Rgb> pixels_;
};

class Screen {
 public:
  // Opens the display named by DISPLAY; throws std::runtime_error when it cannot.
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  Rect bounds() const;
  Shot shot() const;

  // The viewable top-level window of process `pid` titled `title`, in screen coordinates
  // (its own area, without a window manager's frame); none while it is not on screen.
  std::optional<Rect> window_of(pid_t pid, std::string_view title) const;
  // The WM_CLASS (instance name, class name) of the top-level window of process `pid` titled
  // `title`; none without such a window or class.
  std::optional<std::pair<std::string, std::string>> window_class(pid_t pid, std::string_view title) const;
  // The viewable windows of process `pid` (any title, popups too), in screen coordinates; with
  // `type`, only those of that window type ("NOTIFICATION": _NET_WM_WINDOW_TYPE_NOTIFICATION).
  std::vector<Rect> windows_of(pid_t pid, std::string_view type = {}) const;
  // Whether a viewable window of process `pid` is on screen.
  bool shows_window_of(pid_t pid) const { return !windows_of(pid).empty(); }
  // The process owning the window that has the keyboard's focus (its _NET_WM_PID, looking
  // up from the focused window); none for the screen itself, nothing or a window without one.
  std::optional<pid_t> focus_owner() const;
  // Whether a program holds the keyboard to itself (a shell's open menu does): keys then go
  // to it whatever window has the focus. Asked by grabbing the keyboard for a moment, which
  // the focused window sees as a focus change: for telling what went wrong, not for waiting.
  bool keyboard_grabbed() const;
  // The work area the window manager leaves between panels (_NET_WORKAREA); the whole screen
  // without one.
  Rect workarea() const;
  // Whether a client owns the X selection `name` (managers announce themselves that way).
  bool owns_selection(std::string_view name) const;
  // Whether a compositing manager runs (it owns _NET_WM_CM_S0).
  bool composited() const;
  // Whether a window manager runs (it owns WM_S0).
  bool managed() const;

  // The pointer and the keyboard, through xdotool; false when xdotool failed. `clicks` 2 is
  // a double click.
  bool click(int x, int y, int button = 1, int clicks = 1) const;
  // Rests the pointer at (x, y), over whatever is there, without a click.
  bool point(int x, int y) const;
  bool type(std::string_view text) const;
  bool key(std::string_view keys) const;

 private:
  ::_XDisplay* display_ = nullptr;
};

}  // namespace kestrova_test
