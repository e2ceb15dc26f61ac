#include "support/gnome_wayland.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/process.hpp"
#include "support/real_desktop.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace kestrova_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;
constexpr const char* kAppIndicator = "ubuntu-appindicators@ubuntu.com";
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteSession = "org.gnome.Mutter.RemoteDesktop.Session";
// Far enough to put the pointer into the screen's bottom-right corner from anywhere (the
// top-left one opens the overview).
constexpr double kToCorner = 100000;
constexpr unsigned kShift = 0xffe1;

fs::path config_home() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (!config) throw std::runtime_error("XDG_CONFIG_HOME is not set: run under with_keyring.sh");
  return config;
}

std::string file_text(const fs::path& file) {
  std::stringstream text;
  text << std::ifstream(file, std::ios::binary).rdbuf();
  return text.str();
}

// The command line of the Xwayland server that `shell` started; empty while there is none.
std::vector<std::string> xwayland_of(pid_t shell) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = file_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent != shell) continue;
    std::vector<std::string> argv;
    std::istringstream words(file_text(entry.path() / "cmdline"));
    for (std::string word; std::getline(words, word, '\0');) argv.push_back(word);
    if (!argv.empty() && argv[0].ends_with("/Xwayland")) return argv;
  }
  return {};
}

// The Wayland socket the shell made in the runtime folder.
std::string wayland_socket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) return {};
  for (const auto& entry : fs::directory_iterator(runtime)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) return name;
  }
  return {};
}

}  // namespace

GnomeWaylandSession::GnomeWaylandSession(const fs::path& logs, const std::string& system_bus)
    : logs_(logs), programs_(logs) {
  try {
    bring_up(system_bus);
  } catch (...) {
    end();
    throw;
  }
}

GnomeWaylandSession::~GnomeWaylandSession() { end(); }

void GnomeWaylandSession::bring_up(const std::string& system_bus) {
  const fs::path settings = config_home() / "glib-2.0/settings/keyfile";
  fs::create_directories(settings.parent_path());
  // Keys come through the remote desktop session as a press and a release, each a call of its
  // own: on a busy machine the release can come after the key would repeat.
  std::ofstream(settings) << "[org/gnome/shell]\nenabled-extensions=['" << kAppIndicator
                          << "']\nwelcome-dialog-last-shown-version='999'\n"
                          << "[org/gnome/desktop/peripherals/keyboard]\nrepeat=false\n";
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // The portal the bus starts for the shell or the program gets no backend: another desktop's,
  // installed beside this one (KDE's), would be tried and would fail without its own session.
  const std::string portals = DesktopSession::without_portal_backends();
  setenv("XDG_DESKTOP_PORTAL_DIR", portals.c_str(), 1);
  DesktopSession::update_activation_environment({"XDG_DESKTOP_PORTAL_DIR=" + portals});

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  shell_ = programs_.start("gnome-shell",
                           {"/usr/bin/gnome-shell", "--wayland", "--headless", "--virtual-monitor",
                            std::to_string(kWidth) + "x" + std::to_string(kHeight)},
                           environment);

  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) throw std::runtime_error("no session bus: run under with_keyring.sh");
  const auto owned = [](const char* name) { return DesktopSession::bus_name_owned(name); };
  std::vector<std::string> xwayland;
  std::string socket;
  wait_ready("it runs with its tray host, its Wayland socket and its Xwayland", [&] {
    xwayland = xwayland_of(shell_);
    socket = wayland_socket();
    return owned("org.gnome.Shell") && owned("org.kde.StatusNotifierWatcher") && owned(kRemoteDesktop) &&
           xwayland.size() > 1 && !socket.empty();
  });
  setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
  setenv("DISPLAY", xwayland[1].c_str(), 1);
  for (std::size_t i = 1; i + 1 < xwayland.size(); ++i)
    if (xwayland[i] == "-auth") setenv("XAUTHORITY", xwayland[i + 1].c_str(), 1);

  // The shell answers screenshots only to callers it knows.
  screenshot_name_ = g_bus_own_name_on_connection(bus_, "org.gnome.Screenshot", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                                  nullptr, nullptr, nullptr);
  wait_ready("this process owns org.gnome.Screenshot", [&] {
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", "org.gnome.Screenshot"), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    const char* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    const bool mine = std::string(owner) == g_dbus_connection_get_unique_name(bus_);
    g_variant_unref(reply);
    return mine;
  });

  GVariant* session = g_dbus_connection_call_sync(bus_, kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop",
                                                  kRemoteDesktop, "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!session) throw std::runtime_error("mutter made no remote desktop session");
  const char* path = nullptr;
  g_variant_get(session, "(&o)", &path);
  remote_session_ = path;
  g_variant_unref(session);
  if (!call("Start", nullptr)) throw std::runtime_error("mutter did not start the remote desktop session");
  // No key before the shell has settled: a person's activity sends its greeting banner away
  // a few seconds later, maybe before the test has seen it.
  settle_gnome_shell([&](std::string_view until, const std::function<bool()>& ready) { wait_ready(until, ready); },
                     {[&] { return shot(); }, [&](int x, int y) { return click(x, y); }, [&] { return top_bar(); }});
  // The session's keyboard comes into being with its first key, and programs take it a moment
  // later: keys typed right away would be lost. Shift alone types nothing.
  key({kShift});
}

void GnomeWaylandSession::end() {
  if (!remote_session_.empty()) call("Stop", nullptr);
  remote_session_.clear();
  if (screenshot_name_) g_bus_unown_name(screenshot_name_);
  screenshot_name_ = 0;
  if (bus_) g_object_unref(bus_);
  bus_ = nullptr;
  programs_.end();
  shell_ = -1;
}

void GnomeWaylandSession::wait_ready(std::string_view until, const std::function<bool()>& ready) const {
  programs_.wait_ready("gnome-shell", shell_, until, ready, [&] {
    // The screen as it was, beside the log.
    const fs::path picture = logs_ / "gnome-shell-not-ready.png";
    try {
      shot().save(picture);
    } catch (const std::runtime_error&) {
      return std::string("no picture of the screen");
    }
    return "the screen: " + picture.string();
  });
}

std::string GnomeWaylandSession::log_tail() const { return programs_.log_tail("gnome-shell"); }

Rect GnomeWaylandSession::bounds() const { return {0, 0, kWidth, kHeight}; }

Rect GnomeWaylandSession::top_bar() const {
  // The bar is black from edge to edge; the desktop below it is not.
  const Shot now = shot();
  int height = 0;
  while (height < now.height() && now.at(0, height) == Rgb{0, 0, 0} && now.at(kWidth - 1, height) == Rgb{0, 0, 0})
    ++height;
  return {0, 0, kWidth, height};
}

Shot GnomeWaylandSession::shot() const {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path file = fs::path(runtime ? runtime : "/tmp") / "kestrova-screen.png";
  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                                "org.gnome.Shell.Screenshot", "Screenshot",
                                                g_variant_new("(bbs)", FALSE, FALSE, file.c_str()), G_VARIANT_TYPE("(bs)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  GdkPixbuf* picture = reply ? gdk_pixbuf_new_from_file(file.c_str(), nullptr) : nullptr;
  if (!picture) throw std::runtime_error("the shell took no picture of the screen");
  const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* data = gdk_pixbuf_get_pixels(picture);
  std::vector<Rgb> pixels;
  pixels.reserve(std::size_t(width) * std::size_t(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const guchar* p = data + y * stride + x * channels;
      pixels.push_back({p[0], p[1], p[2]});
    }
  g_object_unref(picture);
  return Shot(width, height, std::move(pixels));
}

bool GnomeWaylandSession::call(const char* method, GVariant* parameters) const {
  GVariant* reply = g_dbus_connection_call_sync(bus_, kRemoteDesktop, remote_session_.c_str(), kRemoteSession, method,
                                                parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

bool GnomeWaylandSession::move(int x, int y) const {
  // Only relative motion needs no screen cast: into the corner, then to the point.
  return call("NotifyPointerMotionRelative", g_variant_new("(dd)", kToCorner, kToCorner)) &&
         call("NotifyPointerMotionRelative", g_variant_new("(dd)", double(x - (kWidth - 1)), double(y - (kHeight - 1))));
}

bool GnomeWaylandSession::click(int x, int y, int button, int clicks) const {
  const int codes[] = {0, BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};
  if (button < 1 || button > 3 || !move(x, y)) return false;
  for (int i = 0; i < clicks; ++i)
    for (const bool pressed : {true, false})
      if (!call("NotifyPointerButton", g_variant_new("(ib)", codes[button], pressed))) return false;
  return true;
}

bool GnomeWaylandSession::key(std::initializer_list<unsigned> keysyms) const {
  for (const unsigned keysym : keysyms)
    if (!call("NotifyKeyboardKeysym", g_variant_new("(ub)", guint32(keysym), TRUE))) return false;
  for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it)
    if (!call("NotifyKeyboardKeysym", g_variant_new("(ub)", guint32(*it), FALSE))) return false;
  return true;
}

bool GnomeWaylandSession::type(std::string_view text) const {
  // Letters and digits are their own keysyms.
  for (const char c : text)
    if (!key({static_cast<unsigned char>(c)})) return false;
  return true;
}

}  // namespace kestrova_test
