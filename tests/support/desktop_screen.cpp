/*
 * Reads and drives an X display for tests. Screen copies the root window's pixels into a Shot,
 * which then answers questions about colours and areas without touching the display again. Window
 * queries walk the whole window tree and match on the properties that programs set, such as their
 * process id and title. Input goes through the xdotool program instead of the Xlib connection.
 * Windows may vanish during a walk, so a process-wide X error handler turns requests about them
 * into plain failures.
 */
#include "support/desktop_screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>

#include "support/process.hpp"

namespace kestrova_test {
namespace {

constexpr const char* kXdotool = "/usr/bin/xdotool";

// Turns an sRGB channel into linear light from 0 to 1. Dark values take the straight segment: 10
// gives 10 / 255 = 0.0392, then 0.0392 / 12.92 = 0.0030; from 11 (0.0431) upwards the power curve
// applies.
double channel_luminance(std::uint8_t value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white gives 1.
double luminance(Rgb colour) {
  return 0.2126 * channel_luminance(colour.red) + 0.7152 * channel_luminance(colour.green) +
         0.0722 * channel_luminance(colour.blue);
}

std::vector<std::string> this_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

// The child gets this process's environment, DISPLAY included, so it acts on the same display that
// Screen opens by default. Only exit status 0 counts as success.
bool xdotool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), kXdotool);
  return run_program(arguments, this_environment()) == 0;
}

// A CARDINAL property of `window`, its first `count` values; empty when it has none.
std::vector<long> cardinals(Display* display, Window window, const char* name, long count) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, count, False, XA_CARDINAL, &type,
                         &format, &items, &after, &data) == Success &&
      data && format == 32) {
    // Xlib hands out format 32 data as an array of long, even where long has 64 bits, so reading
    // it as 32-bit integers would give wrong values. A property of another type comes back with
    // zero items and leaves the result empty.
    const auto* values = reinterpret_cast<const long*>(data);
    out.assign(values, values + items);
  }
  if (data) XFree(data);
  return out;
}

std::string title_of(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length is counted in 32-bit units, so at most 4096 bytes of the title are read. A window
  // without the property yields an empty string, the same as an empty title.
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(display, "UTF8_STRING", False), &type, &format, &items, &after,
                         &data) == Success &&
      data)
    title.assign(reinterpret_cast<const char*>(data), items);
  if (data) XFree(data);
  return title;
}

// Whether `window` is of the window type _NET_WM_WINDOW_TYPE_<type> (among the types it names).
bool of_type(Display* display, Window window, std::string_view type) {
  const Atom wanted = XInternAtom(display, ("_NET_WM_WINDOW_TYPE_" + std::string(type)).c_str(), False);
  Atom kind = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), 0, 16, False, XA_ATOM,
                         &kind, &format, &items, &after, &data) == Success &&
      data && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    found = std::find(atoms, atoms + items, wanted) != atoms + items;
  }
  if (data) XFree(data);
  return found;
}

// An empty result compares unequal to any pid, so callers can compare it directly and thereby skip
// windows that carry no process id or are already gone.
std::optional<pid_t> pid_of(Display* display, Window window) {
  const auto values = cardinals(display, window, "_NET_WM_PID", 1);
  if (values.empty()) return std::nullopt;
  return pid_t(values[0]);
}

// A window can go away between listing the screen's windows and asking about one of them:
// menus, banners and panels come and go while the test looks. Xlib's own answer to a request
// about a window that is gone ends the process; here the request fails instead (its call
// returns failure), and the window counts as gone. Other errors keep Xlib's answer.
XErrorHandler xlib_error_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  return xlib_error_handler ? xlib_error_handler(display, error) : 0;
}

// Every window below `window`, depth first.
void collect(Display* display, Window window, std::vector<Window>& out) {
  // Children are listed before their own descendants, and `window` itself is left out. The full
  // depth is needed because a window manager may put a program's window inside a frame of its own.
  // A window that has gone adds nothing below it.
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    out.push_back(children[i]);
    collect(display, children[i], out);
  }
  if (children) XFree(children);
}

}  // namespace

// The order of the arguments does not matter, as the lighter colour is always divided by the
// darker. White and black give 1.05 / 0.05 = 21, and equal colours give 1.
double contrast(Rgb a, Rgb b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance;
}

// `pixels` holds the rows from top to bottom, width * height entries in all; at() relies on that
// and the constructor does not check it.
Shot::Shot(int width, int height, std::vector<Rgb> pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {}

// Coordinates outside the picture read the nearest edge pixel, so an area that hangs over the
// border counts edge pixels repeatedly. The picture must be at least one pixel wide and high for
// the clamp to be valid.
Rgb Shot::at(int x, int y) const {
  x = std::clamp(x, 0, width_ - 1);
  y = std::clamp(y, 0, height_ - 1);
  return pixels_[std::size_t(y) * std::size_t(width_) + std::size_t(x)];
}

// Colours are counted under a packed key, so (255, 128, 0) becomes 0xFF8000. On a tie the smallest
// key wins, because the map is sorted and max_element keeps the first maximum. An empty area gives
// black.
Rgb Shot::most_common(const Rect& area) const {
  std::map<std::uint32_t, int> counts;
  for (int y = area.y; y < area.bottom(); ++y)
    for (int x = area.x; x < area.right(); ++x) {
      const Rgb c = at(x, y);
      ++counts[std::uint32_t(c.red) << 16 | std::uint32_t(c.green) << 8 | c.blue];
    }
  const auto best = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  if (best == counts.end()) return {};
  return {std::uint8_t(best->first >> 16), std::uint8_t(best->first >> 8), std::uint8_t(best->first)};
}

std::optional<Rect> Shot::ink(const Rect& area, Rgb background, int tolerance) const {
  return bounds_of(area, [&](int x, int y) { return !near(at(x, y), background, tolerance); });
}

std::optional<Rect> Shot::changed(const Shot& before, const Rect& area, int tolerance) const {
  return bounds_of(area, [&](int x, int y) { return !near(at(x, y), before.at(x, y), tolerance); });
}

// The edges start inverted, and each counted pixel pulls them outwards. For the area {10, 5, 20,
// 10} they start at left 30, top 15, right 9, bottom 4; pixels (12, 7) and (15, 9) bring them to
// 12, 7, 15, 9, and the result is {12, 7, 4, 3}. The + 1 is there because right and bottom are the
// last pixels included.
std::optional<Rect> Shot::bounds_of(const Rect& area, const std::function<bool(int, int)>& counts) const {
  int left = area.right();
  int top = area.bottom();
  int right = area.x - 1;
  int bottom = area.y - 1;
  for (int y = area.y; y < area.bottom(); ++y)
    for (int x = area.x; x < area.right(); ++x) {
      if (!counts(x, y)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  // One counted pixel moves all four edges, so checking a single axis is enough to tell that none
  // was found.
  if (right < left) return std::nullopt;
  return Rect{left, top, right - left + 1, bottom - top + 1};
}

// Lighter and darker pixels both count, since contrast is symmetric. A ratio of 1 or less counts
// the whole area.
int Shot::pixels_in_contrast(const Rect& area, Rgb background, double ratio) const {
  int count = 0;
  for (int y = area.y; y < area.bottom(); ++y)
    for (int x = area.x; x < area.right(); ++x)
      if (contrast(at(x, y), background) >= ratio) ++count;
  return count;
}

// Colours are compared exactly, without a tolerance, so each shade of a smoothed edge counts as
// its own colour.
std::size_t Shot::colours(const Rect& area) const {
  std::set<std::uint32_t> seen;
  for (int y = area.y; y < area.bottom(); ++y)
    for (int x = area.x; x < area.right(); ++x) {
      const Rgb c = at(x, y);
      seen.insert(std::uint32_t(c.red) << 16 | std::uint32_t(c.green) << 8 | c.blue);
    }
  return seen.size();
}

// The limit itself still counts as equal: with a tolerance of 24, a channel that is off by 24
// matches and one off by 25 differs.
int Shot::differing(const Shot& other, const Rect& area, int tolerance) const {
  int count = 0;
  for (int y = area.y; y < area.bottom(); ++y)
    for (int x = area.x; x < area.right(); ++x)
      if (!near(at(x, y), other.at(x, y), tolerance)) ++count;
  return count;
}

bool Shot::save(const std::filesystem::path& png) const {
  std::vector<guchar> bytes;
  bytes.reserve(pixels_.size() * 3);
  for (const Rgb& p : pixels_) bytes.insert(bytes.end(), {p.red, p.green, p.blue});
  // The pixbuf uses the bytes without copying them, so the vector must outlive it; with no destroy
  // function given, the vector stays the owner. Rows are packed without padding, so a width of
  // 1280 makes a stride of 3840 bytes.
  GdkPixbuf* picture = gdk_pixbuf_new_from_data(bytes.data(), GDK_COLORSPACE_RGB, false, 8, width_, height_,
                                                width_ * 3, nullptr, nullptr);
  const bool saved = picture && gdk_pixbuf_save(picture, png.c_str(), "png", nullptr, nullptr);
  if (picture) g_object_unref(picture);
  return saved;
}

Screen::Screen() {
  // The handler is installed once per process, however many Screens are made. A second
  // installation would store on_x_error as its own predecessor, and an error other than BadWindow
  // would then recurse without end.
  static const bool handling = [] {
    xlib_error_handler = XSetErrorHandler(on_x_error);
    return true;
  }();
  (void)handling;
  display_ = XOpenDisplay(nullptr);
  if (!display_) {
    const char* name = std::getenv("DISPLAY");
    throw std::runtime_error("cannot open the display " + std::string(name ? name : "(DISPLAY is not set)"));
  }
}

Screen::~Screen() {
  if (display_) XCloseDisplay(display_);
}

Rect Screen::bounds() const {
  const int screen = DefaultScreen(display_);
  return {0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
}

// Reading the root window includes the visible windows on top of it, so this is the picture as
// displayed.
Shot Screen::shot() const {
  const Rect all = bounds();
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, unsigned(all.width), unsigned(all.height),
                            AllPlanes, ZPixmap);
  if (!image) throw std::runtime_error("cannot read the screen");
  std::vector<Rgb> pixels;
  pixels.reserve(std::size_t(all.width) * std::size_t(all.height));
  for (int y = 0; y < all.height; ++y)
    for (int x = 0; x < all.width; ++x) {
      // The shifts fit a visual with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7:
      // 0x1E90FF becomes (30, 144, 255).
      const unsigned long p = XGetPixel(image, x, y);
      pixels.push_back({std::uint8_t((p & image->red_mask) >> 16), std::uint8_t((p & image->green_mask) >> 8),
                        std::uint8_t(p & image->blue_mask)});
    }
  XDestroyImage(image);
  return Shot(all.width, all.height, std::move(pixels));
}

namespace {

// Where a viewable window is on screen; none while it is not viewable.
std::optional<Rect> viewable_area(Display* display, Window window) {
  // IsViewable means that the window and all its ancestors are mapped; a mapped window inside a
  // hidden parent does not qualify.
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  int x = 0;
  int y = 0;
  Window child = None;
  // The x and y in the attributes are relative to the parent, which may be a window manager's
  // frame, so the window's own origin is translated to the root window instead.
  if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child)) return std::nullopt;
  return Rect{x, y, attributes.width, attributes.height};
}

}  // namespace

std::optional<Rect> Screen::window_of(pid_t pid, std::string_view title) const {
  std::vector<Window> windows;
  collect(display_, DefaultRootWindow(display_), windows);
  for (Window window : windows) {
    if (pid_of(display_, window) != pid || title_of(display_, window) != title) continue;
    // A match that is not viewable does not end the search, because a later window may have the
    // same process and title and be on screen.
    if (auto area = viewable_area(display_, window)) return area;
  }
  return std::nullopt;
}

// Unlike window_of, this also finds a window that is not viewable.
std::optional<std::pair<std::string, std::string>> Screen::window_class(pid_t pid, std::string_view title) const {
  std::vector<Window> windows;
  collect(display_, DefaultRootWindow(display_), windows);
  for (Window window : windows) {
    if (pid_of(display_, window) != pid || title_of(display_, window) != title) continue;
    XClassHint hint{};
    // Xlib allocates both strings for the caller, so they are copied first and then freed one by
    // one.
    if (!XGetClassHint(display_, window, &hint)) continue;
    std::pair<std::string, std::string> names{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return names;
  }
  return std::nullopt;
}

// Nested windows are listed as well if they carry the process id themselves, so one visible window
// can contribute more than one rectangle.
std::vector<Rect> Screen::windows_of(pid_t pid, std::string_view type) const {
  std::vector<Window> windows;
  collect(display_, DefaultRootWindow(display_), windows);
  std::vector<Rect> out;
  for (Window window : windows)
    if (pid_of(display_, window) == pid && (type.empty() || of_type(display_, window, type)))
      if (auto area = viewable_area(display_, window)) out.push_back(*area);
  return out;
}

std::optional<pid_t> Screen::focus_owner() const {
  Window focused = None;
  int revert = 0;
  XGetInputFocus(display_, &focused, &revert);
  const Window root = DefaultRootWindow(display_);
  // The focus often sits on an inner window without a process id, so the search climbs through the
  // parents until one has it. None and PointerRoot are special focus values, not windows, and must
  // not be queried.
  for (Window at = focused; at != None && at != PointerRoot && at != root;) {
    if (const auto pid = pid_of(display_, at)) return pid;
    Window root_of = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, at, &root_of, &parent, &children, &count)) break;
    // Only the parent is wanted, but Xlib allocates the list of children too.
    if (children) XFree(children);
    at = parent;
  }
  return std::nullopt;
}

// The server answers AlreadyGrabbed only when another client has the grab. If our own attempt
// succeeds it is released at once, and XSync makes the server process that release before the
// method returns; otherwise it could stay in Xlib's buffer while the keyboard remains held.
bool Screen::keyboard_grabbed() const {
  const int grabbed =
      XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (grabbed == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
  XSync(display_, False);
  return grabbed == AlreadyGrabbed;
}

Rect Screen::workarea() const {
  // The property holds four numbers for each virtual desktop, and only the first desktop's are
  // read. With a 29-pixel panel at the top of a 1280 by 800 screen they would be 0, 29, 1280, 771.
  const auto values = cardinals(display_, DefaultRootWindow(display_), "_NET_WORKAREA", 4);
  if (values.size() < 4) return bounds();
  return {int(values[0]), int(values[1]), int(values[2]), int(values[3])};
}

bool Screen::owns_selection(std::string_view name) const {
  return XGetSelectionOwner(display_, XInternAtom(display_, std::string(name).c_str(), False)) != None;
}

// The suffix is the number of the default screen, so on screen 1 the selection asked for is
// _NET_WM_CM_S1.
bool Screen::composited() const { return owns_selection("_NET_WM_CM_S" + std::to_string(DefaultScreen(display_))); }

bool Screen::managed() const { return owns_selection("WM_S" + std::to_string(DefaultScreen(display_))); }

// Moving and clicking are one xdotool command, so the pointer arrives before the button is
// pressed. Repeated clicks are 80 ms apart.
bool Screen::click(int x, int y, int button, int clicks) const {
  return xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", std::to_string(clicks),
                  "--delay", "80", std::to_string(button)});
}

bool Screen::point(int x, int y) const { return xdotool({"mousemove", std::to_string(x), std::to_string(y)}); }

// Keystrokes are spaced 40 ms apart.
bool Screen::type(std::string_view text) const { return xdotool({"type", "--delay", "40", std::string(text)}); }

// `keys` uses xdotool's own notation, for example ctrl+a for a combination.
bool Screen::key(std::string_view keys) const { return xdotool({"key", std::string(keys)}); }

}  // namespace kestrova_test
