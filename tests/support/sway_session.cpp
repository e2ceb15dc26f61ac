#include "support/sway_session.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace kestrova_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova_core::json::Value;

// Bringing a session up on a loaded machine without a GPU takes a while.
constexpr auto kReadyWait = 120s;
constexpr auto kEndGrace = 5s;
constexpr std::size_t kLogTail = 40;
constexpr int kWidth = 1280;
constexpr int kHeight = 800;
constexpr const char* kKeyringPassword = "kestrova-test-keyring";
// How long the keyboard's holder waits before its one key: longer than any run.
constexpr const char* kHoldMs = "86400000";

// A session bus that only the programs started on it use: no services are activated on it
// (no portals, no accessibility bus). Its owner and root (the test) may connect.
std::string bus_config(const fs::path& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// One output; the bar is waybar (its default style) with the workspaces and the tray; a window
// titled "Notes" (the tests' other program) floats at the lower left; once configured, sway
// writes its programs' environment (WAYLAND_DISPLAY, DISPLAY, SWAYSOCK) to a file.
std::string sway_config(bool xwayland, const fs::path& environment) {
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

void give_to_session_user(const fs::path& folder) {
  if (geteuid() != 0) return;
  if (::chown(folder.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) throw std::runtime_error("chown failed");
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (::lchown(entry.path().c_str(), kUnprivilegedId, kUnprivilegedId) != 0) throw std::runtime_error("chown failed");
}

std::vector<std::string> this_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

bool bus_name_owned(const std::string& name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  gboolean owned = false;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

// The windows of `node` and below, tiled and floating.
void windows(const Value& node, std::vector<const Value*>& out) {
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
  in.get();
  if (!in || magic != "P6" || depth != 255 || width <= 0 || height <= 0) return std::nullopt;
  std::vector<char> bytes(std::size_t(width) * std::size_t(height) * 3);
  if (!in.read(bytes.data(), std::streamsize(bytes.size()))) return std::nullopt;
  std::vector<Rgb> pixels(std::size_t(width) * std::size_t(height));
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = {std::uint8_t(bytes[3 * i]), std::uint8_t(bytes[3 * i + 1]), std::uint8_t(bytes[3 * i + 2])};
  return Shot(width, height, std::move(pixels));
}

}  // namespace

SwaySession::SwaySession(const fs::path& logs, bool xwayland, const fs::path& virtual_pointer)
    : logs_(logs), virtual_pointer_(virtual_pointer) {
  try {
    bring_up(xwayland);
  } catch (...) {
    end();
    throw;
  }
}

void SwaySession::bring_up(bool xwayland) {
  fs::create_directories(logs_);
  std::string pattern = (fs::temp_directory_path() / "kestrova-sway-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;
  const fs::path run = home_ / "run";
  const fs::path config = home_ / "config";
  const fs::path environment = home_ / "session.env";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  write_file(home_ / "bus.conf", bus_config(run / "bus"));
  write_file(config / "sway/config", sway_config(xwayland, environment));
  write_file(config / "waybar/config", kWaybarConfig);
  write_file(home_ / "keyring-password", kKeyringPassword);
  for (const char* folder : {"data", "state", "cache"}) fs::create_directories(home_ / folder);
  give_to_session_user(home_);

  // This process and everything it starts from here on belong to the session.
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (run / "bus").string()).c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("WLR_BACKENDS", "headless", 1);
  setenv("WLR_RENDERER", "pixman", 1);
  setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");

  const pid_t bus = start("dbus-daemon", {"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (home_ / "bus.conf").string()});
  wait_ready("dbus-daemon", bus, "it answers on its socket", [] { return bus_name_owned("org.freedesktop.DBus"); });
  const pid_t keyring = start("gnome-keyring",
                              {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                              home_ / "keyring-password");
  wait_ready("gnome-keyring", keyring, "it serves secrets", [] { return bus_name_owned("org.freedesktop.secrets"); });

  const pid_t sway = start("sway", {"/usr/bin/sway", "-c", (config / "sway/config").string()});
  std::string wayland_display, display, socket;
  wait_ready("sway", sway, "it has written its programs' environment", [&] {
    for (const auto& line : read_lines(environment)) {
      if (line.starts_with("WAYLAND_DISPLAY=")) wayland_display = line.substr(16);
      if (line.starts_with("DISPLAY=")) display = line.substr(8);
      if (line.starts_with("SWAYSOCK=")) socket = line.substr(9);
    }
    return !wayland_display.empty() && !socket.empty() && (!xwayland || !display.empty());
  });
  setenv("WAYLAND_DISPLAY", wayland_display.c_str(), 1);
  if (xwayland) setenv("DISPLAY", display.c_str(), 1);
  sway_socket_ = socket;
  // waybar's tray is the bus's StatusNotifierWatcher; its bar takes the top of the output.
  wait_ready("sway", sway, "waybar's tray is on the bus and its bar shows",
             [&] { return bus_name_owned("org.kde.StatusNotifierWatcher") && bar().height > 0; });
  const pid_t mako = start("mako", {"/usr/bin/mako"});
  wait_ready("mako", mako, "it serves notifications", [] { return bus_name_owned("org.freedesktop.Notifications"); });
  // A pointer and a keyboard for the whole session: programs take the seat's devices a moment
  // after they appear, and would lose their focus each time one goes.
  start("pointer", {virtual_pointer_.string(), "--hold"});
  start("keyboard", {"/usr/bin/wtype", "-s", kHoldMs, "-k", "Shift_L"});
}

SwaySession::~SwaySession() { end(); }

void SwaySession::end() {
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    kill(-it->pid, SIGTERM);
    if (wait_for_exit(it->pid, kEndGrace) == -1) {
      kill(-it->pid, SIGKILL);
      waitpid(it->pid, nullptr, 0);
    }
    kill(-it->pid, SIGKILL);
  }
  started_.clear();
  std::error_code ignored;
  if (!home_.empty()) fs::remove_all(home_, ignored);
}

std::vector<std::string> SwaySession::launcher() const {
  if (geteuid() != 0) return {};
  const std::string id = std::to_string(kUnprivilegedId);
  return {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups"};
}

pid_t SwaySession::start(const std::string& name, const std::vector<std::string>& command, const fs::path& input) {
  std::vector<std::string> argv = launcher();
  argv.insert(argv.end(), command.begin(), command.end());
  const fs::path log = logs_ / (name + ".log");
  auto env = this_environment();
  std::vector<char*> args;
  for (auto& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  std::vector<char*> vars;
  for (auto& variable : env) vars.push_back(variable.data());
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed) throw std::runtime_error("cannot start " + command[0]);
  started_.push_back({name, pid});
  return pid;
}

void SwaySession::wait_ready(const std::string& name, pid_t pid, std::string_view until,
                             const std::function<bool()>& ready) {
  bool ended = false;
  const bool came_up = wait_until(
      [&] {
        if (waitpid(pid, nullptr, WNOHANG) == pid) ended = true;
        return ended || ready();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kReadyWait));
  if (ended || !came_up)
    throw std::runtime_error(name + (ended ? " ended" : " did not come up") + " waiting until " + std::string(until) +
                             "; its log ends:\n" + log_tail(name));
}

std::string SwaySession::log_tail(std::string_view name) const {
  std::ifstream in(logs_ / (std::string(name) + ".log"));
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (last.size() > kLogTail) last.pop_front();
  }
  std::string out;
  for (const auto& line : last) out += "  " + line + "\n";
  return out;
}

int SwaySession::run_tool(const std::vector<std::string>& command, const fs::path& output) const {
  std::vector<std::string> argv = launcher();
  argv.insert(argv.end(), command.begin(), command.end());
  return output.empty() ? run_program(argv, this_environment()) : run_program(argv, this_environment(), output);
}

Rect SwaySession::bounds() const { return {0, 0, kWidth, kHeight}; }

Rect SwaySession::bar() const {
  // The workspace covers the output's work area: what the bar leaves.
  const Value all = tree();
  for (const auto& output : all.value("nodes", Value::array()))
    for (const auto& workspace : output.value("nodes", Value::array()))
      if (workspace.value("type", "") == "workspace" && workspace.value("name", "") != "__i3_scratch")
        return {0, 0, kWidth, rect_of(workspace).y};
  return {0, 0, kWidth, 0};
}

Shot SwaySession::shot() const {
  const fs::path file = home_ / "screen.ppm";
  if (run_tool({"/usr/bin/grim", "-t", "ppm", file.string()}) == 0)
    if (auto shot = read_ppm(file)) return std::move(*shot);
  throw std::runtime_error("grim took no picture of the screen");
}

Value SwaySession::tree() const {
  const fs::path file = home_ / "tree.json";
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
  return node ? node->value("shell", "") : "";
}

bool SwaySession::click(int x, int y, int button, int clicks) const {
  return run_tool({virtual_pointer_.string(), std::to_string(kWidth), std::to_string(kHeight),
                   std::to_string(x), std::to_string(y), std::to_string(button), std::to_string(clicks)}) == 0;
}

bool SwaySession::type(std::string_view text) const { return run_tool({"/usr/bin/wtype", std::string(text)}) == 0; }

bool SwaySession::key(std::string_view name) const {
  return run_tool({"/usr/bin/wtype", "-k", std::string(name)}) == 0;
}

}  // namespace kestrova_test
