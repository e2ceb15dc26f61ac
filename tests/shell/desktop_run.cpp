#include "desktop_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "kestrova_app/tray/panel.hpp"
#include "kestrova_platform/os/bus.hpp"
#include "support/bus_monitor.hpp"
#include "support/process.hpp"

namespace kestrova_test {
namespace {

namespace fs = std::filesystem;

// The code the clipboard holds for the paste, and what the field shows of it.
constexpr const char* kClipboardCode = "ZX4P-7HQK";
constexpr const char* kPastedCode = "ZX4P7HQK";
// The pairing screen's code field, in the page's script.
constexpr const char* kCodeField = "document.querySelector('[data-screen=\"pairing\"] input')";
// How far from a panel strip the program's panel may open.
constexpr int kBesideGap = 12;
// How far a corner pixel of the panel may be from what is behind it (a compositor's blending).
constexpr int kCornerTolerance = 12;
// How far inside its edges the panel's own colour is measured.
constexpr int kEdgeInset = 24;
// How often a double click is tried, and how long the panel may take to answer one.
constexpr int kDoubleClickAttempts = 3;
constexpr std::chrono::milliseconds kDoubleClickWait{15000};
// A page with text shows far more colours than this (anti-aliasing alone gives dozens); an
// empty window, one or two.
constexpr std::size_t kDrawnColours = 16;
// How far a window manager's frame (title bar and borders) may put a window's own area from
// the place the window asked for.
constexpr int kFrameReach = 64;

double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// The centre of the first element matching `selector` on the page, in the window's points.
std::optional<std::pair<int, int>> element_centre(AppProgram& program, const std::string& selector) {
  const auto rect = program.script("const e = document.querySelector('" + selector +
                                   "'); if (!e) return null; const r = e.getBoundingClientRect();"
                                   "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]");
  if (!rect || !rect->is_array()) return std::nullopt;
  return std::pair{(*rect)[0].get<int>(), (*rect)[1].get<int>()};
}

// A program that owns the clipboard and offers `text` in it until it is ended.
class ClipboardOwner {
 public:
  ClipboardOwner(const fs::path& folder, const std::string& text) {
    const fs::path input = folder / "clipboard.txt";
    std::ofstream(input) << text;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    const char* argv[] = {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ClipboardOwner() { end_process(pid_, std::chrono::seconds(5)); }
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace

const char* const kNotesScript = R"(import gi, sys
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
Gtk.Settings.get_default().set_property("gtk-cursor-blink", False)
window = Gtk.Window(title="Notes")
window.set_default_size(320, 200)
window.move(*(int(v) for v in sys.argv[1:3]) if len(sys.argv) == 3 else (40, 540))
window.add(Gtk.TextView())
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
)";

OtherWindow::OtherWindow(const DesktopSession& session, std::pair<int, int> at) : at_(at) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), session.variables().begin(), session.variables().end());
  std::vector<char*> vars;
  for (auto& variable : env) vars.push_back(variable.data());
  vars.push_back(nullptr);
  const std::string x = std::to_string(at.first);
  const std::string y = std::to_string(at.second);
  const char* argv[] = {"/usr/bin/python3", "-c", kNotesScript, x.c_str(), y.c_str(), nullptr};
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), vars.data()) != 0) pid_ = -1;
}

OtherWindow::~OtherWindow() { end_process(pid_, std::chrono::seconds(5)); }

std::optional<Rect> OtherWindow::wait_shown(const Screen& screen) {
  std::optional<Rect> shown;
  // Below and right of the place asked for by no more than a window manager's frame; KWin shows
  // a new window at the screen's corner for a moment before it places it.
  const auto placed = [&](const Rect& window) {
    return window.x >= at_.first && window.x <= at_.first + kFrameReach && window.y >= at_.second &&
           window.y <= at_.second + kFrameReach;
  };
  wait_until([&] { return (shown = screen.window_of(pid_, "Notes")) && placed(*shown); },
             std::chrono::duration_cast<std::chrono::milliseconds>(kStartWait));
  if (!shown || !placed(*shown)) return std::nullopt;
  area_ = *shown;
  return shown;
}

std::string session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) throw std::runtime_error("no session bus: run under dbus-run-session");
  return address;
}

namespace {

// A connection to the session bus the environment names now, kept for the tray items handed
// out on it. Not GLib's shared session bus: that one stays on the bus the environment named
// when it was first asked for, and each of sway's sessions has a bus of its own.
GDBusConnection* session_connection() {
  static std::string address;
  static kestrova_platform::os::bus::Object<GDBusConnection> connection;
  const std::string now = session_bus_address();
  if (!connection || now != address) {
    auto connected = kestrova_platform::os::bus::connect(now);
    if (!connected) throw std::runtime_error("cannot connect to the session bus: " + connected.error().to_string());
    connection = std::move(*connected);
    address = now;
  }
  return connection.get();
}

}  // namespace

HostCalls::HostCalls()
    : monitor_(session_bus_address(), {"interface='com.canonical.dbusmenu',member='Event'",
                                       "interface='org.kde.StatusNotifierItem',member='Activate'"}) {}

std::vector<BusMonitor::Call> HostCalls::events() { return monitor_.wait_calls("Event", 0, 0ms); }

bool HostCalls::menu_open() {
  int open = 0;
  for (const auto& event : events())
    if (!event.texts.empty()) open += event.texts[0] == "opened" ? 1 : event.texts[0] == "closed" ? -1 : 0;
  return open > 0;
}

std::size_t HostCalls::choices() {
  const auto all = events();
  return std::size_t(std::count_if(all.begin(), all.end(),
                                   [](const auto& event) { return !event.texts.empty() && event.texts[0] == "clicked"; }));
}

std::size_t HostCalls::activations() { return monitor_.wait_calls("Activate", 0, 0ms).size(); }

std::size_t HostCalls::menus_opened() {
  const auto all = events();
  return std::size_t(std::count_if(all.begin(), all.end(),
                                   [](const auto& event) { return !event.texts.empty() && event.texts[0] == "opened"; }));
}

std::string HostCalls::told() {
  std::vector<BusMonitor::Call> all = monitor_.wait_calls("Activate", 0, 0ms);
  const auto menu = events();
  all.insert(all.end(), menu.begin(), menu.end());
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.monotonic_ms < b.monotonic_ms; });
  std::string out;
  for (const auto& call : all)
    out += " " + (call.member == "Event" && !call.texts.empty() ? "menu-" + call.texts[0] : call.member) + "@" +
           std::to_string(std::int64_t(call.monotonic_ms));
  return out.empty() ? " none" : out;
}

bool HostCalls::wait_menu(bool open) {
  return wait_until([&] { return menu_open() == open; },
                    std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait));
}

DesktopRun::DesktopRun(const std::string& desktop)
    : shots_(fs::path(KESTROVA_BINARY_DIR) / "screenshots" / "desktop" / desktop) {
  // A run's pictures replace the last run's, whichever of its tests run.
  static const bool cleared = [this] {
    fs::remove_all(shots_);
    return true;
  }();
  (void)cleared;
  fs::create_directories(shots_);
}

std::vector<std::string> DesktopRun::environment(const DesktopSession& session) const {
  std::vector<std::string> out{"DBUS_SYSTEM_BUS_ADDRESS=" + system_bus_.address(),
                               "KESTROVA_PROBE_SERVICE_URL=" + service_.base_url(),
                               "KESTROVA_PROBE_SERVICE_CA=" + service_.ca_file().string(), "NO_AT_BRIDGE=1",
                               "MESA_SHADER_CACHE_DISABLE=true"};
  for (const auto& variable : session.variables())
    if (!variable.starts_with("DBUS_SYSTEM_BUS_ADDRESS=")) out.push_back(variable);
  return out;
}

void DesktopRun::pair() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  ASSERT_EQ(run_program({KESTROVA_PAIR_DEVICE, service_.base_url(), service_.ca_file().string(), service_.pairing_code()},
                        env),
            0);
  const fs::path data = data_folder();
  fs::create_directories(data);
  std::ofstream(data / "agent.json") << R"({"consentSeen":true,"owner":null,"instantDb":null,"localeSent":null})";
}

Shot DesktopRun::shoot(const std::string& name) {
  Shot shot = screen_.shot();
  EXPECT_TRUE(shot.save(shots_ / (name + ".png"))) << name;
  return shot;
}

std::optional<Rect> DesktopRun::wait_icon(const Shot& before, const Rect& strip) {
  std::optional<Rect> icon;
  wait_until([&] { return (icon = screen_.shot().changed(before, strip)).has_value(); },
             std::chrono::duration_cast<std::chrono::milliseconds>(kStartWait));
  return icon;
}

bool DesktopRun::visible(const Shot& shot, const Rect& icon, const Rect& strip) {
  return shot.pixels_in_contrast(icon, shot.most_common(strip), kVisibleContrast) >= kVisiblePixels;
}

std::optional<Rect> DesktopRun::visible_icon(const Shot& before, const Rect& strip, const std::string& name,
                                             const DesktopSession& session, std::string_view host) {
  const auto icon = wait_icon(before, strip);
  EXPECT_TRUE(icon) << session.log_tail(host);
  if (!icon) return std::nullopt;
  // A tray may fade a new icon in: it shows once drawn in full.
  wait_until([&] { return visible(screen_.shot(), *icon, strip); },
             std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait));
  const Shot shot = shoot(name);
  EXPECT_TRUE(visible(shot, *icon, strip)) << shot.pixels_in_contrast(*icon, shot.most_common(strip), kVisibleContrast);
  return icon;
}

std::string panel_story(AppProgram& program) {
  std::string out = "the panel's showings and hidings:";
  for (const char* event : {"mapped", "unmapped"})
    for (std::size_t i = 0; i < program.lines(event); ++i)
      if (const auto line = program.wait_line(event, i, 0s))
        out += " " + std::string(event) + "@" + std::to_string(std::int64_t((*line)["monotonicMs"].get<double>()));
  const auto page = program.script("const e = document.activeElement;"
                                   "return (document.hasFocus() ? 'has the focus' : 'has no focus') + ', in ' +"
                                   "(e ? e.tagName + (e.name ? ' ' + e.name : '') : 'nothing')");
  out += "\nthe page " + (page && page->is_string() ? page->get<std::string>() : std::string("does not answer"));
  std::ifstream log(log_file());
  std::deque<std::string> last;
  for (std::string line; std::getline(log, line);) {
    last.push_back(line);
    if (last.size() > 12) last.pop_front();
  }
  out += "\nthe program's log ends:";
  for (const auto& line : last) out += "\n  " + line;
  return out;
}

std::string DesktopRun::history(AppProgram& program) const {
  std::string out = "the test's clicks on the icon:";
  for (const double at : icon_clicks_) out += " " + std::to_string(std::int64_t(at));
  if (host_calls_) out += "\nthe tray host's calls:" + host_calls_->told();
  // The page first: the look at the keyboard's grab moves the focus for a moment.
  out += "\n" + panel_story(program);
  const auto focus = screen_.focus_owner();
  out += "\nthe keyboard's focus: " + (focus ? "process " + std::to_string(*focus) : std::string("no program's")) +
         " (the program is " + std::to_string(program.pid()) + ")" +
         (screen_.keyboard_grabbed() ? "; another program holds the keyboard" : "");
  return out;
}

void DesktopRun::toggles_with_the_keyboard(AppProgram& program, const Rect& icon, const Rect& strip,
                                           const OtherWindow& other, int clicks) {
  // Counted from what came before: a double click that a host's menu spoilt shows and hides
  // the panel once more before it is tried again.
  const auto shown = [&] { return program.lines("mapped"); };
  const auto hidden = [&] { return program.lines("unmapped"); };
  // A click in the other window hides the panel, and the keyboard is that window's.
  const auto click_other = [&] {
    const std::size_t hides = hidden();
    ASSERT_TRUE(screen_.click(other.area().centre_x(), other.area().centre_y()));
    const bool hid = program.wait_line("unmapped", hides, kEventWait).has_value();
    // Where the click went, when the panel stayed.
    if (!hid) shoot("click-elsewhere-kept-the-panel");
    ASSERT_TRUE(hid) << history(program);
    EXPECT_TRUE(wait_until([&] { return screen_.focus_owner() == other.pid(); },
                           std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait)))
        << history(program);
    // Put away, the page is out of sight: the security check's time limits wait for its return.
    EXPECT_TRUE(program.wait_page("return document.visibilityState === 'hidden'", kEventWait)) << history(program);
  };
  ASSERT_NO_FATAL_FAILURE(click_other());
  EXPECT_EQ(program.lines("child-removed"), 0u);

  std::size_t shows = shown();
  click_icon(program, icon, clicks);
  ASSERT_TRUE(program.wait_line("mapped", shows, kEventWait)) << history(program);
  const auto panel = wait_panel(program);
  ASSERT_TRUE(panel) << history(program);
  EXPECT_TRUE(screen_.bounds().contains(*panel)) << panel->x << "," << panel->y;
  EXPECT_TRUE(beside(*panel, strip)) << panel->x << "," << panel->y << " " << panel->width << "x" << panel->height;
  EXPECT_TRUE(panel->x <= icon.centre_x() && icon.centre_x() <= panel->right()) << panel->x;
  ASSERT_TRUE(wait_focus(program, /*in_field=*/true)) << history(program);
  ASSERT_TRUE(screen_.type("ABCD"));
  EXPECT_TRUE(wait_until([&] { return code_field(program) == "ABCD"; }, kEventWait)) << code_field(program) << "\n" << history(program);
  // On a busy machine the web view paints the page some time after it takes the keys.
  EXPECT_TRUE(wait_drawn(*panel));
  shoot("panel-shown");

  ASSERT_NO_FATAL_FAILURE(click_other());
  ASSERT_TRUE(screen_.type("notes"));
  shows = shown();
  click_icon(program, icon, clicks);
  ASSERT_TRUE(program.wait_line("mapped", shows, kEventWait)) << history(program);
  ASSERT_TRUE(wait_focus(program, /*in_field=*/true)) << history(program);
  ASSERT_TRUE(screen_.type("EFGH"));
  EXPECT_TRUE(wait_until([&] { return code_field(program) == "ABCDEFGH"; }, kEventWait)) << code_field(program) << "\n" << history(program);
  // Hidden and shown again twice, the security check still waits for its click.
  const auto check = program.script("const e = document.querySelector('[data-captcha]'); return e ? e.dataset.captcha : null");
  EXPECT_TRUE(check && check->is_string() && check->get<std::string>() == "interactive")
      << (check ? check->dump() : "no answer") << "\n" << history(program);

  const std::size_t hides = hidden();
  click_icon(program, icon, clicks);
  ASSERT_TRUE(program.wait_line("unmapped", hides, kEventWait)) << history(program);
}

namespace {

// The process behind a connection of the bus of `bus` (a unique name); 0 when it is gone.
pid_t process_of(GDBusConnection* bus, const std::string& connection) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", connection.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  guint32 pid = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  return pid_t(pid);
}

}  // namespace

bool DesktopRun::beside(const Rect& panel, const Rect& strip) const {
  // A strip along the top: the panel below it; along the bottom: the panel above it.
  if (strip.y == 0) return panel.y >= strip.bottom() && panel.y <= strip.bottom() + kBesideGap;
  return panel.bottom() <= strip.y && panel.bottom() >= strip.y - kBesideGap;
}

void DesktopRun::shows_its_panel_at_start(AppProgram& program) {
  ASSERT_TRUE(program.wait_line("mapped", 0, kStartWait));
  ASSERT_TRUE(program.wait_line("child-added", 0, kStartWait));
  std::ifstream entry(probe_bundle() / "Contents/Resources/dalvene.zaviri.kestrova.desktop");
  std::string named;
  for (std::string line; std::getline(entry, line);)
    if (line.starts_with("StartupWMClass=")) named = line.substr(line.find('=') + 1);
  EXPECT_EQ(named, "dalvene.zaviri.kestrova");
  const auto names = screen_.window_class(program.pid(), "Kestrova");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->second, named);
  EXPECT_EQ(names->first, named);
}

fs::path fresh_screenshots(const std::string& desktop) {
  const fs::path folder = fs::path(KESTROVA_BINARY_DIR) / "screenshots" / "desktop" / desktop;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

void quit_from_tray(AppProgram& program) {
  TrayItemClient item = tray_item_of(program);
  const std::string labels = ::testing::PrintToString(item.menu_labels());
  item.click("Quit Kestrova");
  EXPECT_EQ(program.wait_exit(kEventWait), 0) << labels;
}

void after_focus_grace(AppProgram& program) {
  const std::size_t hides = program.lines("unmapped");
  if (hides == 0) return;
  const auto last = program.wait_line("unmapped", hides - 1, 0s);
  const double grace = double(kestrova_app::tray::kFocusGrace.count()) + 100;
  const double wait = (*last)["monotonicMs"].get<double>() + grace - monotonic_ms();
  if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::int64_t(wait)));
}

double apart_from_last_click(double last_click_ms) {
  constexpr double kApartMs = 1000;
  const double wait = last_click_ms + kApartMs - monotonic_ms();
  if (last_click_ms > 0 && wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::int64_t(wait)));
  return monotonic_ms();
}

TrayItemClient DesktopRun::item(const AppProgram& program) { return tray_item_of(program); }

TrayItemClient tray_item_of(const AppProgram& program) {
  GDBusConnection* bus = session_connection();
  // The item is known by the name of the program's connection to the bus that exports it.
  std::string connection;
  wait_until(
      [&] {
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ListNames", nullptr,
                                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!reply) return false;
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        for (const gchar* name = nullptr; connection.empty() && g_variant_iter_loop(names, "&s", &name);)
          if (name[0] == ':' && process_of(bus, name) == program.pid() && TrayItemClient(bus, name).text_property("Id"))
            connection = name;
        g_variant_iter_free(names);
        g_variant_unref(reply);
        return !connection.empty();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait));
  return TrayItemClient(bus, connection);
}

void DesktopRun::click_icon(AppProgram& program, const Rect& icon, int clicks) {
  after_focus_grace(program);
  icon_clicks_.push_back(apart_from_last_click(icon_clicks_.empty() ? 0 : icon_clicks_.back()));
  if (!host_calls_) host_calls_ = std::make_unique<HostCalls>();
  if (clicks == 1) {
    EXPECT_TRUE(screen_.click(icon.centre_x(), icon.centre_y()));
    return;
  }
  double_click_icon(
      program, *host_calls_, [&] { return screen_.click(icon.centre_x(), icon.centre_y(), 1, clicks); },
      [&] { return screen_.key("Escape"); }, [&](const std::string& name) { shoot(name); },
      [&] { icon_clicks_.push_back(monotonic_ms()); });
}

void double_click_icon(AppProgram& program, HostCalls& host, const std::function<bool()>& double_click,
                       const std::function<bool()>& escape, const std::function<void(const std::string&)>& shoot,
                       const std::function<void()>& again) {
  // A double click is two clicks close together in time. GNOME's extension opens the icon's
  // menu a moment after a first click that no second one follows. On a busy machine the shell
  // can take the second click only after that moment: the menu opens, then the second click
  // activates the item too, and the open menu holds the keyboard and the pointer (the panel
  // has the focus, yet keys and clicks go to the menu). Or the second click comes late and the
  // host takes two single clicks, opening the menu alone. Either way a person sees the menu and
  // closes it, and double-clicks again when the panel did not come.
  const auto close_menu = [&] {
    if (!host.menu_open()) return;
    EXPECT_TRUE(escape());
    EXPECT_TRUE(host.wait_menu(false)) << "the host's menu stays open";
  };
  for (int attempt = 0; attempt < kDoubleClickAttempts; ++attempt) {
    const std::size_t shows = program.lines("mapped");
    const std::size_t hides = program.lines("unmapped");
    const std::size_t activations = host.activations();
    const std::size_t menus = host.menus_opened();
    if (attempt > 0) again();
    EXPECT_TRUE(double_click());
    const bool toggled =
        wait_until([&] { return program.lines("mapped") > shows || program.lines("unmapped") > hides; }, kDoubleClickWait);
    if (!toggled) {
      // What the screen showed, for a run that ends up failing to tell why.
      shoot("double-click-missed-" + std::to_string(attempt + 1) + (host.menu_open() ? "-menu-open" : ""));
      close_menu();
      continue;
    }
    // The menu events the host sent before it activated the item are in by then.
    EXPECT_TRUE(wait_until([&] { return host.activations() > activations; },
                           std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait)));
    const bool menu_came = host.menus_opened() > menus;
    close_menu();
    // The menu opened before the second click activated the item: it took the keyboard from
    // the panel that click showed, and the panel gave way to it as to any other window. A
    // person closes the menu and double-clicks again.
    if (menu_came && program.lines("mapped") > shows && program.lines("unmapped") > hides) {
      shoot("double-click-menu-took-the-panel-" + std::to_string(attempt + 1));
      continue;
    }
    return;
  }
}

std::optional<Rect> DesktopRun::wait_panel(const AppProgram& program) {
  std::optional<Rect> panel;
  wait_until([&] { return (panel = screen_.window_of(program.pid(), "Kestrova")).has_value(); },
             std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait));
  return panel;
}

Shot DesktopRun::settled_shot(const Rect& area) {
  Shot last = screen_.shot();
  wait_until(
      [&] {
        Shot now = screen_.shot();
        const bool settled = now.differing(last, area, 0) == 0;
        last = std::move(now);
        return settled;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait));
  return last;
}

bool DesktopRun::drawn(const Shot& shot, const Rect& area) {
  if (area.width <= 2 * kEdgeInset || area.height <= 2 * kEdgeInset) return false;
  // Inside the edges: the rounded corners show the desktop, which has colours of its own.
  const Rect inside{area.x + kEdgeInset, area.y + kEdgeInset, area.width - 2 * kEdgeInset, area.height - 2 * kEdgeInset};
  return shot.colours(inside) >= kDrawnColours;
}

bool DesktopRun::wait_drawn(const Rect& area) {
  return wait_until([&] { return drawn(screen_.shot(), area); },
                    std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait));
}

bool DesktopRun::wait_window_drawn(pid_t pid, const std::optional<Rect>& besides, std::string_view type) {
  return wait_until(
      [&] {
        const Shot shot = screen_.shot();
        for (const Rect& window : screen_.windows_of(pid, type))
          if ((!besides || window.x != besides->x || window.y != besides->y) && drawn(shot, window)) return true;
        return false;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait));
}

bool page_focused(AppProgram& program, bool in_field) {
  const std::string focused =
      std::string("return document.hasFocus()") + (in_field ? std::string(" && document.activeElement === ") + kCodeField : "");
  const auto page = program.script(focused);
  return page && page->is_boolean() && page->get<bool>();
}

bool DesktopRun::wait_focus(AppProgram& program, bool in_field) {
  return wait_until([&] { return screen_.focus_owner() == program.pid() && page_focused(program, in_field); },
                    std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait));
}

std::string code_field(AppProgram& program) {
  const auto value =
      program.script(std::string("const e = ") + kCodeField + "; return e ? e.value : null");
  if (!value || !value->is_string()) return "(no field)";
  std::string text = value->get<std::string>();
  std::erase(text, '-');
  return text;
}

bool DesktopRun::corners_rounded(const Shot& shot, const Shot& behind, const Rect& panel) {
  const int right = panel.right() - 1;
  const int bottom = panel.bottom() - 1;
  const std::pair<int, int> corners[] = {{panel.x, panel.y}, {right, panel.y}, {panel.x, bottom}, {right, bottom}};
  for (const auto& [x, y] : corners)
    if (!near(shot.at(x, y), behind.at(x, y), kCornerTolerance)) return false;
  // Not a window that shows nothing at all: its edges are the panel's.
  return !near(shot.at(panel.centre_x(), panel.y + kEdgeInset / 4), behind.at(panel.centre_x(), panel.y + kEdgeInset / 4),
               kCornerTolerance) ||
         !near(shot.at(panel.x + kEdgeInset, panel.centre_y()), behind.at(panel.x + kEdgeInset, panel.centre_y()),
               kCornerTolerance);
}

void DesktopRun::paste_from_the_menu(AppProgram& program, const Rect& panel) {
  ClipboardOwner clipboard(folder_.path(), kClipboardCode);
  ASSERT_TRUE(clipboard.started());
  // An empty field, then a right click on the screen's title: the page keeps the menu away.
  ASSERT_TRUE(program.script(std::string("const e = ") + kCodeField + ";"
                             "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
                             "set.call(e, ''); e.dispatchEvent(new Event('input', {bubbles: true})); return true"));
  const auto title = element_centre(program, "[data-screen=\"pairing\"] h1");
  const auto field = element_centre(program, "[data-screen=\"pairing\"] input");
  ASSERT_TRUE(title && field);
  const std::size_t menus = program.lines("context-menu");
  EXPECT_TRUE(screen_.click(panel.x + title->first, panel.y + title->second, 3));
  // In the field, the web view's own menu, with Paste.
  EXPECT_TRUE(screen_.click(panel.x + field->first, panel.y + field->second, 3));
  const auto menu = program.wait_line("context-menu", menus, kEventWait);
  ASSERT_TRUE(menu) << "no menu in the code field";
  EXPECT_EQ(program.lines("context-menu"), menus + 1) << "a menu opened on the title";
  const auto& items = (*menu)["items"];
  EXPECT_NE(std::find(items.begin(), items.end(), "paste"), items.end()) << items.dump();
  EXPECT_EQ(std::find(items.begin(), items.end(), "reload"), items.end()) << items.dump();
  // On screen over the panel: a window of the program's own, with its items drawn.
  EXPECT_TRUE(wait_window_drawn(program.pid(), panel));
  shoot("context-menu");
  // Paste, by its access key, as the keyboard does in a menu.
  const std::size_t hides = program.lines("unmapped");
  EXPECT_TRUE(screen_.key("p"));
  EXPECT_TRUE(wait_until([&] { return code_field(program) == kPastedCode; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait)))
      << code_field(program);
  EXPECT_TRUE(program.wait_line("context-menu-dismissed", menus, kEventWait));
  // The menu held the input while it was open; the panel stayed.
  EXPECT_EQ(program.lines("unmapped"), hides);
  EXPECT_TRUE(screen_.window_of(program.pid(), "Kestrova"));
}


void reminder_reaches_the_server(AppProgram& program, std::string_view server) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(address);
  BusMonitor monitor(address, {"interface='org.freedesktop.Notifications',member='Notify'"});
  GDBusConnection* bus = session_connection();
  ASSERT_TRUE(program.emit("notify", Value{{"kind", "nudge"}}));
  // The program's own call (a server may pass it on with a Notify of its own, as GNOME's does).
  std::optional<BusMonitor::Call> call;
  wait_until(
      [&] {
        for (const auto& seen : monitor.wait_calls("Notify", 1, 0ms))
          if (process_of(bus, seen.sender) == program.pid()) call = seen;
        return call.has_value();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait));
  ASSERT_TRUE(call) << "no Notify from the program";
  // Notify(app name, replaces, icon, summary, body, …): the reminder's English texts.
  ASSERT_GE(call->texts.size(), 4u);
  EXPECT_EQ(call->texts[0], "Kestrova");
  EXPECT_EQ(call->texts[2], "Lift your head");
  EXPECT_FALSE(call->texts[3].empty());
  // To the desktop's own server: the process behind the call's destination.
  const pid_t pid = process_of(bus, call->destination);
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::replace(command.begin(), command.end(), '\0', ' ');
  EXPECT_NE(command.find(server), std::string::npos) << command;
}

}  // namespace kestrova_test
