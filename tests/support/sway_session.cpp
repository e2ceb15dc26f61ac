/*
 * Brings up a headless sway desktop in a temporary home and lets a test look at it and act on it.
 * Bringing it up writes the configuration, changes this process's environment and then starts the
 * programs one after another, since later ones need the bus names and display that earlier ones
 * provide. Queries run swaymsg or grim, which leave a file in the home folder that is then parsed;
 * input goes through short-lived tools whose exit status is the result. Shutdown stops the
 * programs before the folder they use is removed.
 */
#include "support/sway_session.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.hpp"
#include "support/real_desktop.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace kestrova_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova_core::json::Value;

// Bringing a session up on a loaded machine without a GPU takes a while.
constexpr int kWidth = 1280;
// The size goes into sway's configuration, bounds(), bar() and click(), so they all share one
// coordinate space.
constexpr int kHeight = 800;
constexpr const char* kKeyringPassword = "kestrova-test-keyring";
// How long the keyboard's holder waits before its one key: longer than any run.
constexpr const char* kHoldMs = "86400000";

// One output; the bar is waybar (its default style) with the workspaces and the tray; a window
// titled "Notes" (the tests' other program) floats at the lower left; once configured, sway
// writes its programs' environment (WAYLAND_DISPLAY, DISPLAY, SWAYSOCK) to a file.
std::string sway_config(bool xwayland, const fs::path& environment) {
  // sway hands an exec line to a shell, which is what makes the redirection into the environment
  // file work.
  return "output HEADLESS-1 resolution " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
         "\nxwayland " + (xwayland ? "enable" : "disable") +
         "\nfor_window [title=\"^Notes$\"] floating enable, move position 40 540" +
         "\nbar {\n  swaybar_command /usr/bin/waybar\n}\nexec /usr/bin/env > " + environment.string() + "\n";
}

constexpr std::string_view kWaybarConfig = R"({
  "layer": "top",
  "position": "top",
  "modules-left": ["sway/workspaces"],
  "modules-right": ["tray"],
  "tray": {"spacing": 10}
}
)";

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Without root the files already belong to the user who runs the programs, so there is nothing to
// do. lchown changes a symbolic link itself rather than its target.
void give_to_session_user(const fs::path& folder) {
  if (geteuid() != 0) return;
  if (::chown(folder.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) throw std::runtime_error("chown failed");
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (::lchown(entry.path().c_str(), kUnprivilegedId, kUnprivilegedId) != 0) throw std::runtime_error("chown failed");
}

// The command line prefix that runs a program as the session's user.
std::vector<std::string> session_user() {
  // An empty prefix runs programs directly as the current user.
  if (geteuid() != 0) return {};
  const std::string id = std::to_string(kUnprivilegedId);
  return {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups"};
}

// A copy taken at the moment of the call, so each program sees the setenv calls made before its
// start.
std::vector<std::string> this_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

// The windows of `node` and below, tiled and floating.
void windows(const Value& node, std::vector<const Value*>& out) {
  // Containers such as outputs and workspaces carry no pid and are only descended into. The
  // collected pointers refer into the tree passed in, which must outlive them.
  if (node.contains("pid") && node["pid"].is_number_integer()) out.push_back(&node);
  for (const char* children : {"nodes", "floating_nodes"})
    if (node.contains(children) && node[children].is_array())
      for (const auto& child : node[children]) windows(child, out);
}

Rect rect_of(const Value& node) {
  const auto& r = node["rect"];
  return {r["x"].get<int>(), r["y"].get<int>(), r["width"].get<int>(), r["height"].get<int>()};
}

// Reads a binary PPM (P6, 8 bits) as grim writes it.
std::optional<Shot> read_ppm(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, depth = 0;
  in >> magic >> width >> height >> depth;
  // Exactly one whitespace byte separates the header from the pixels. Skipping whitespace freely
  // here would swallow pixel bytes that happen to have a whitespace value.
  in.get();
  if (!in || magic != "P6" || depth != 255 || width <= 0 || height <= 0) return std::nullopt;
  std::vector<char> bytes(std::size_t(width) * std::size_t(height) * 3);
  if (!in.read(bytes.data(), std::streamsize(bytes.size()))) return std::nullopt;
  std::vector<Rgb> pixels(std::size_t(width) * std::size_t(height));
  // Pixel 2 takes bytes 6, 7 and 8. The casts matter where char is signed: a stored -1 becomes
  // 255.
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = {std::uint8_t(bytes[3 * i]), std::uint8_t(bytes[3 * i + 1]), std::uint8_t(bytes[3 * i + 2])};
  return Shot(width, height, std::move(pixels));
}

}  // namespace

SwaySession::SwaySession(const fs::path& logs, bool xwayland, const fs::path& virtual_pointer)
    : virtual_pointer_(virtual_pointer), bus_(kUnprivilegedId), programs_(logs, session_user()) {
  // A constructor that throws never gets its destructor run, so the temporary home would stay
  // behind without this call to end().
  try {
    bring_up(xwayland);
  } catch (...) {
    end();
    throw;
  }
}

void SwaySession::bring_up(bool xwayland) {
  if (bus_.address().empty()) throw std::runtime_error("the session's bus did not start");
  auto connected = kestrova_platform::os::bus::connect(bus_.address());
  if (!connected) throw std::runtime_error("cannot connect to the session's bus: " + connected.error().to_string());
  connection_ = std::move(*connected);
  // mkdtemp replaces the X's in place, hence the writable string. home_ is set only once the
  // folder exists, so end() has nothing to remove after a failure here.
  std::string pattern = (fs::temp_directory_path() / "kestrova-sway-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;
  const fs::path run = home_ / "run";
  const fs::path config = home_ / "config";
  const fs::path environment = home_ / "session.env";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  write_file(config / "sway/config", sway_config(xwayland, environment));
  write_file(config / "waybar/config", kWaybarConfig);
  write_file(home_ / "keyring-password", kKeyringPassword);
  for (const char* folder : {"data", "state", "cache"}) fs::create_directories(home_ / folder);
  // Must follow the last file written and precede the first start, or the session's programs could
  // not use their own folders.
  give_to_session_user(home_);

  // This process and everything it starts from here on belong to the session.
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // The headless backend and the pixman software renderer need no screen or GPU, and the next
  // setting lets sway start without input devices.
  setenv("WLR_BACKENDS", "headless", 1);
  setenv("WLR_RENDERER", "pixman", 1);
  setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
  // Inherited displays would point the session's programs at some other desktop.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");

  const pid_t keyring = start("gnome-keyring",
                              {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                              home_ / "keyring-password");
  wait_ready("gnome-keyring", keyring, "it serves secrets", [&] { return owned("org.freedesktop.secrets"); });

  const pid_t sway = start("sway", {"/usr/bin/sway", "-c", (config / "sway/config").string()});
  std::string wayland_display, display, socket;
  wait_ready("sway", sway, "it has written its programs' environment", [&] {
    // The file may be absent or half written on early polls, so it is read again until the needed
    // values are there. starts_with keeps the two display lines apart: "WAYLAND_DISPLAY=wayland-1"
    // matches only the first test, and dropping its 16 characters leaves "wayland-1". DISPLAY is
    // required only with Xwayland.
    for (const auto& line : read_lines(environment)) {
      if (line.starts_with("WAYLAND_DISPLAY=")) wayland_display = line.substr(16);
      if (line.starts_with("DISPLAY=")) display = line.substr(8);
      if (line.starts_with("SWAYSOCK=")) socket = line.substr(9);
    }
    return !wayland_display.empty() && !socket.empty() && (!xwayland || !display.empty());
  });
  // Programs started from here on inherit the display; mako and the two input holders below need
  // it to connect.
  setenv("WAYLAND_DISPLAY", wayland_display.c_str(), 1);
  if (xwayland) setenv("DISPLAY", display.c_str(), 1);
  sway_socket_ = socket;
  // waybar's tray is the bus's StatusNotifierWatcher; its bar takes the top of the output.
  wait_ready("sway", sway, "waybar's tray is on the bus and its bar shows",
             [&] { return owned("org.kde.StatusNotifierWatcher") && bar().height > 0; });
  const pid_t mako = start("mako", {"/usr/bin/mako"});
  wait_ready("mako", mako, "it serves notifications", [&] { return owned("org.freedesktop.Notifications"); });
  // A pointer and a keyboard for the whole session: programs take the seat's devices a moment
  // after they appear, and would lose their focus each time one goes.
  start("pointer", {virtual_pointer_.string(), "--hold"});
  // The sleep of 86,400,000 ms is one day, and it must come before the key because wtype carries
  // out its arguments in order.
  start("keyboard", {"/usr/bin/wtype", "-s", kHoldMs, "-k", "Shift_L"});
}

SwaySession::~SwaySession() { end(); }

void SwaySession::end() {
  // The programs go first, as they still use the bus and the files under home_. Calling this twice
  // is harmless, and the error code keeps a failed removal from throwing out of the destructor.
  programs_.end();
  connection_.reset();
  std::error_code ignored;
  if (!home_.empty()) fs::remove_all(home_, ignored);
}

std::vector<std::string> SwaySession::launcher() const { return session_user(); }

pid_t SwaySession::start(const std::string& name, const std::vector<std::string>& command, const fs::path& input) {
  return programs_.start(name, command, this_environment(), input);
}

void SwaySession::wait_ready(const std::string& name, pid_t pid, std::string_view until,
                             const std::function<bool()>& ready) {
  programs_.wait_ready(name, pid, until, ready);
}

bool SwaySession::owned(const std::string& name) const { return DesktopSession::bus_name_owned(connection_.get(), name); }

std::string SwaySession::log_tail(std::string_view name) const { return programs_.log_tail(name); }

int SwaySession::run_tool(const std::vector<std::string>& command, const fs::path& output) const {
  std::vector<std::string> argv = launcher();
  argv.insert(argv.end(), command.begin(), command.end());
  // With an output path the tool's standard output goes to that file, which is how tree() receives
  // its JSON.
  return output.empty() ? run_program(argv, this_environment()) : run_program(argv, this_environment(), output);
}

Rect SwaySession::bounds() const { return {0, 0, kWidth, kHeight}; }

Rect SwaySession::bar() const {
  // The workspace covers the output's work area: what the bar leaves.
  const Value all = tree();
  // The bar's height is the y of the first ordinary workspace: one that starts at y 30 gives a bar
  // of 1280 by 30. The scratchpad is passed over because it is no visible workspace. Height 0
  // means no bar yet, or no readable tree, and bring_up() keeps polling on it.
  for (const auto& output : all.value("nodes", Value::array()))
    for (const auto& workspace : output.value("nodes", Value::array()))
      if (workspace.value("type", "") == "workspace" && workspace.value("name", "") != "__i3_scratch")
        return {0, 0, kWidth, rect_of(workspace).y};
  return {0, 0, kWidth, 0};
}

Shot SwaySession::shot() const {
  const fs::path file = home_ / "screen.ppm";
  // Each picture overwrites the last one. A failed run and an unreadable file both end in the
  // exception.
  if (run_tool({"/usr/bin/grim", "-t", "ppm", file.string()}) == 0)
    if (auto shot = read_ppm(file)) return std::move(*shot);
  throw std::runtime_error("grim took no picture of the screen");
}

Value SwaySession::tree() const {
  const fs::path file = home_ / "tree.json";
  // A failed command or unparsable reply gives an empty object, so callers find no windows instead
  // of getting an exception and can simply poll again.
  if (run_tool({"/usr/bin/swaymsg", "-s", sway_socket_.string(), "-r", "-t", "get_tree"}, file) != 0)
    return Value::object();
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  auto parsed = kestrova_core::json::parse(text.str());
  return parsed && parsed->is_object() ? *parsed : Value::object();
}

std::optional<Value> SwaySession::window_node(pid_t pid) const {
  const Value all = tree();
  std::vector<const Value*> found;
  windows(all, found);
  // The first match in tree order wins when a process has several windows. The node is returned as
  // a copy because the tree it sits in ends with this function.
  for (const Value* window : found)
    if ((*window)["pid"].get<pid_t>() == pid) return *window;
  return std::nullopt;
}

std::optional<Rect> SwaySession::window_of(pid_t pid) const {
  const auto node = window_node(pid);
  if (!node) return std::nullopt;
  return rect_of(*node);
}

std::string SwaySession::shell_of(pid_t pid) const {
  const auto node = window_node(pid);
  // Empty both when the process has no window and when its node names no shell.
  return node ? node->value("shell", "") : "";
}

bool SwaySession::click(int x, int y, int button, int clicks) const {
  // x and y are pixels of the output, whose size is passed first so that the tool can place the
  // point within it.
  return run_tool({virtual_pointer_.string(), std::to_string(kWidth), std::to_string(kHeight),
                   std::to_string(x), std::to_string(y), std::to_string(button), std::to_string(clicks)}) == 0;
}

bool SwaySession::type(std::string_view text) const { return run_tool({"/usr/bin/wtype", std::string(text)}) == 0; }

bool SwaySession::key(std::string_view name) const {
  // -k presses and releases one key by name, such as "Return", whereas type() sends its text
  // character by character.
  return run_tool({"/usr/bin/wtype", "-k", std::string(name)}) == 0;
}

}  // namespace kestrova_test
