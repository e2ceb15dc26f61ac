#include "support/real_desktop.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "support/process.hpp"

namespace kestrova_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bringing a desktop up on a loaded machine without a GPU takes a while.
constexpr auto kReadyWait = 120s;

// The variables of this process that the bus's activated services need to find the display
// and the private home.
constexpr const char* kSessionVariables[] = {"DISPLAY",         "XAUTHORITY",      "HOME",
                                             "XDG_CONFIG_HOME", "XDG_DATA_HOME",   "XDG_CACHE_HOME",
                                             "XDG_RUNTIME_DIR", "XDG_STATE_HOME"};

constexpr const char* kXfconfQuery = "/usr/bin/xfconf-query";
constexpr const char* kGsettings = "/usr/bin/gsettings";
constexpr const char* kGdbus = "/usr/bin/gdbus";
constexpr const char* kApplyDesktopTheme = "/usr/bin/plasma-apply-desktoptheme";
constexpr const char* kApplyColourScheme = "/usr/bin/plasma-apply-colorscheme";
constexpr const char* kTrayWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kAppIndicator = "ubuntu-appindicators@ubuntu.com";
// The height of the shell's banners below the top bar, and how many colours the plain
// desktop background shows there at most.
constexpr int kNoticeHeight = 80;
constexpr std::size_t kPlainColours = 4;
// How long a click on a banner is given to put it away before the banner is clicked again.
constexpr auto kClickAgain = 3s;

GDBusConnection* session_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) throw std::runtime_error("no session bus: run under dbus-run-session");
  return bus;
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

fs::path config_home() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (!config) throw std::runtime_error("XDG_CONFIG_HOME is not set: run under with_keyring.sh");
  return config;
}

// A top panel with nothing but an expanding gap and the status tray at its right end.
constexpr std::string_view kXfcePanel = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
)";

std::string xfce_theme(bool dark) { return dark ? "Adwaita-dark" : "Adwaita"; }

std::string xsettings(bool dark) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xsettings" version="1.0">
  <property name="Net" type="empty">
    <property name="ThemeName" type="string" value=")" +
         xfce_theme(dark) + R"("/>
    <property name="IconThemeName" type="string" value="Adwaita"/>
  </property>
</channel>
)";
}

constexpr std::string_view kXfwm = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfwm4" version="1.0">
  <property name="general" type="empty">
    <property name="use_compositing" type="bool" value="true"/>
  </property>
</channel>
)";

// Every widget of Plasma's panels but the system tray goes (the clock would change the strip
// each minute, the task manager as windows come and go), and so does every widget inside the
// tray but its notifications (the keyboard layout's and the clipboard's icons would move as
// the program's icon comes): the tray shows the tray items alone.
constexpr const char* kTrayAlone = R"(panels().forEach(function (panel) {
  panel.widgets().forEach(function (widget) {
    if (widget.type !== "org.kde.plasma.systemtray") return widget.remove();
    var tray = desktopById(Number(widget.readConfig("SystrayContainmentId")));
    if (tray) tray.widgets().forEach(function (inner) {
      if (inner.type !== "org.kde.plasma.notifications") inner.remove();
    });
  });
});)";
// How dark a panel is: its colour's contrast with white.
constexpr double kDarkPanelContrast = 3.0;

std::string extensions(bool appindicator) {
  return appindicator ? std::string("['") + kAppIndicator + "']" : "@as []";
}

}  // namespace

DesktopSession::DesktopSession(fs::path folder, std::vector<std::string> variables)
    : folder_(std::move(folder)), variables_(std::move(variables)), programs_(folder_) {
  variables_.push_back("NO_AT_BRIDGE=1");
  update_activation_environment(variables_);
}

DesktopSession::~DesktopSession() = default;

std::vector<std::string> DesktopSession::environment() const {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  out.insert(out.end(), variables_.begin(), variables_.end());
  return out;
}

pid_t DesktopSession::start(const std::string& name, std::vector<std::string> argv) {
  return programs_.start(name, argv, environment());
}

void DesktopSession::wait_ready(const std::string& name, pid_t pid, std::string_view until,
                                const std::function<bool()>& ready) const {
  programs_.wait_ready(name, pid, until, ready, [&] {
    // The screen as it was, beside the logs.
    const fs::path picture = folder_ / (name + "-not-ready.png");
    screen_.shot().save(picture);
    return "the screen: " + picture.string();
  });
}

bool DesktopSession::run(const std::vector<std::string>& argv) const { return run_program(argv, environment()) == 0; }

std::string DesktopSession::without_portal_backends() {
  const fs::path none = config_home() / "no-portal-backends";
  fs::create_directories(none);
  return none.string();
}

void DesktopSession::update_activation_environment(const std::vector<std::string>& variables) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  const auto add = [&](const std::string& assignment) {
    const auto equals = assignment.find('=');
    g_variant_builder_add(&builder, "{ss}", assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str());
  };
  for (const char* name : kSessionVariables)
    if (const char* value = std::getenv(name)) add(std::string(name) + "=" + value);
  for (const auto& variable : variables) add(variable);
  GDBusConnection* bus = session_bus();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                                g_variant_new("(a{ss})", &builder), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                -1, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    const std::string text = error ? error->message : "no reply";
    if (error) g_error_free(error);
    throw std::runtime_error("the bus refused the session's environment: " + text);
  }
  g_variant_unref(reply);
}

std::string DesktopSession::log_tail(std::string_view name) const { return programs_.log_tail(name); }

pid_t DesktopSession::pid_of(std::string_view name) const { return programs_.pid_of(name); }

bool DesktopSession::bus_name_owned(const std::string& name) {
  GDBusConnection* bus = session_bus();
  const bool owned = bus_name_owned(bus, name);
  g_object_unref(bus);
  return owned;
}

bool DesktopSession::bus_name_owned(GDBusConnection* connection, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean owned = false;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

XfceSession::XfceSession(const fs::path& folder, bool dark)
    : DesktopSession(folder, {"XDG_CURRENT_DESKTOP=XFCE", "XDG_SESSION_TYPE=x11",
                              "XDG_DESKTOP_PORTAL_DIR=" + without_portal_backends()}) {
  const fs::path channels = config_home() / "xfce4/xfconf/xfce-perchannel-xml";
  write_file(channels / "xfce4-panel.xml", kXfcePanel);
  write_file(channels / "xsettings.xml", xsettings(dark));
  write_file(channels / "xfwm4.xml", kXfwm);

  // xfsettingsd publishes the theme to every program (XSETTINGS); the bus starts xfconfd for it.
  const pid_t settings = start("xfsettingsd", {"/usr/bin/xfsettingsd", "--disable-wm-check", "--replace"});
  wait_ready("xfsettingsd", settings, "it owns the XSETTINGS selection",
             [&] { return screen_.owns_selection("_XSETTINGS_S0"); });
  const pid_t wm = start("xfwm4", {"/usr/bin/xfwm4", "--compositor=on", "--replace"});
  wait_ready("xfwm4", wm, "it manages and composites the screen",
             [&] { return screen_.managed() && screen_.composited(); });
  // The status tray is the bus's StatusNotifierWatcher; the panel reserves its strip.
  const pid_t panel = start("xfce4-panel", {"/usr/bin/xfce4-panel"});
  wait_ready("xfce4-panel", panel, "its status tray is on the bus and its strip reserved",
             [&] { return bus_name_owned(kTrayWatcher) && screen_.workarea().y > 0; });
  const pid_t desktop = start("xfdesktop", {"/usr/bin/xfdesktop"});
  wait_ready("xfdesktop", desktop, "its window shows", [&] { return screen_.shows_window_of(desktop); });
  const pid_t notifications =
      start("xfce4-notifyd", {"/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd"});
  wait_ready("xfce4-notifyd", notifications, "it serves notifications",
             [&] { return bus_name_owned("org.freedesktop.Notifications"); });
}

XfceSession::~XfceSession() = default;

bool XfceSession::set_dark(bool dark) {
  return run({kXfconfQuery, "-c", "xsettings", "-p", "/Net/ThemeName", "-s", xfce_theme(dark)});
}

bool XfceSession::set_compositing(bool on) {
  if (!run({kXfconfQuery, "-c", "xfwm4", "-p", "/general/use_compositing", "-s", on ? "true" : "false"}))
    return false;
  return wait_until([&] { return screen_.composited() == on; }, std::chrono::duration_cast<std::chrono::milliseconds>(kReadyWait));
}

Rect XfceSession::panel() const {
  const Rect all = screen_.bounds();
  return {0, 0, all.width, screen_.workarea().y};
}

void settle_gnome_shell(const std::function<void(std::string_view, const std::function<bool()>&)>& wait,
                        const GnomeScreen& screen) {
  GDBusConnection* bus = session_bus();
  const auto overview = [bus](GVariant* set) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", set ? "Set" : "Get",
        set ? g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive", set)
            : g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    bool active = true;
    if (reply && !set) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      active = g_variant_get_boolean(value);
      g_variant_unref(value);
    }
    if (reply) g_variant_unref(reply);
    return active;
  };
  // It opens the overview once its start-up animation has run; then the test closes it.
  wait("its overview opens", [&] { return overview(nullptr); });
  wait("its overview closes", [&] {
    overview(g_variant_new_boolean(false));
    return !overview(nullptr) && screen.top_bar().height > 0;
  });
  g_object_unref(bus);
  // Run as root (as CI runs), the shell greets the session with a banner that stays; a click
  // puts it away, as a person would, so that the screen is the desktop's alone.
  if (geteuid() == 0) {
    const Rect bar = screen.top_bar();
    const Rect notice{bar.width / 4, bar.bottom(), bar.width / 2, kNoticeHeight};
    wait("its greeting banner shows", [&] { return screen.shot().colours(notice) > kPlainColours; });
    // It shows as it begins to slide in, and a click that comes before it has come down misses
    // it (on a busy machine the slide takes long): a banner still there is clicked again.
    std::optional<std::chrono::steady_clock::time_point> clicked;
    wait("its greeting banner goes", [&] {
      if (screen.shot().colours(notice) <= kPlainColours) return true;
      const auto now = std::chrono::steady_clock::now();
      if (!clicked || now - *clicked >= kClickAgain) {
        clicked = now;
        screen.click(bar.centre_x(), bar.bottom() + kNoticeHeight / 2);
      }
      return false;
    });
  }
}

GnomeSession::GnomeSession(const fs::path& folder, const std::string& system_bus, bool appindicator)
    : DesktopSession(folder, {"XDG_CURRENT_DESKTOP=GNOME", "XDG_SESSION_TYPE=x11", "GSETTINGS_BACKEND=keyfile",
                              "LIBGL_ALWAYS_SOFTWARE=1", "DBUS_SYSTEM_BUS_ADDRESS=" + system_bus,
                              "XDG_DESKTOP_PORTAL_DIR=" + without_portal_backends()}) {
  write_file(config_home() / "glib-2.0/settings/keyfile",
             "[org/gnome/shell]\nenabled-extensions=" + extensions(appindicator) +
                 "\nwelcome-dialog-last-shown-version='999'\n");
  const pid_t shell = start("gnome-shell", {"/usr/bin/gnome-shell", "--x11", "--replace"});
  wait_ready("gnome-shell", shell, "it manages and composites the screen, with its tray host if asked", [&] {
    return screen_.managed() && screen_.composited() && bus_name_owned("org.gnome.Shell") &&
           (!appindicator || bus_name_owned(kTrayWatcher));
  });
  settle_gnome_shell([&](std::string_view until, const std::function<bool()>& ready) {
    wait_ready("gnome-shell", shell, until, ready);
  }, {[&] { return screen_.shot(); }, [&](int x, int y) { return screen_.click(x, y); }, [&] { return top_bar(); }});
}

GnomeSession::~GnomeSession() = default;

bool GnomeSession::set_appindicator(bool on) {
  if (!run({kGsettings, "set", "org.gnome.shell", "enabled-extensions", extensions(on)})) return false;
  return wait_until([&] { return bus_name_owned(kTrayWatcher) == on; },
                    std::chrono::duration_cast<std::chrono::milliseconds>(kReadyWait));
}

bool GnomeSession::set_colour_scheme(std::string_view scheme) {
  return run({kGsettings, "set", "org.gnome.desktop.interface", "color-scheme", std::string(scheme)});
}

Rect GnomeSession::top_bar() const {
  const Rect all = screen_.bounds();
  return {0, 0, all.width, screen_.workarea().y};
}

KdeSession::KdeSession(const fs::path& folder, bool dark)
    : DesktopSession(folder, {"XDG_CURRENT_DESKTOP=KDE", "KDE_FULL_SESSION=true", "KDE_SESSION_VERSION=5",
                              "XDG_SESSION_TYPE=x11", "QT_QPA_PLATFORM=xcb", "LIBGL_ALWAYS_SOFTWARE=1"}) {
  const pid_t wm = start("kwin_x11", {"/usr/bin/kwin_x11", "--replace"});
  wait_ready("kwin_x11", wm, "it manages and composites the screen",
             [&] { return screen_.managed() && screen_.composited(); });
  // plasmashell hosts the tray's items (the bus starts kded's StatusNotifierWatcher for it),
  // serves notifications and reserves its panel's strip.
  const pid_t shell = start("plasmashell", {"/usr/bin/plasmashell", "--no-respawn"});
  wait_ready("plasmashell", shell, "its tray, its notifications and its panel's strip", [&] {
    return bus_name_owned(kTrayWatcher) && bus_name_owned("org.freedesktop.Notifications") &&
           screen_.workarea().bottom() < screen_.bounds().bottom();
  });
  wait_ready("plasmashell", shell, "its panel holds the tray alone", [&] {
    return run({kGdbus, "call", "--session", "--dest", "org.kde.plasmashell", "--object-path", "/PlasmaShell",
                "--method", "org.kde.PlasmaShell.evaluateScript", kTrayAlone});
  });
  wait_ready("plasmashell", shell, "the global theme is applied", [&] { return set_dark(dark); });
}

KdeSession::~KdeSession() = default;

bool KdeSession::set_dark(bool dark) {
  // Breeze Dark or Breeze as a person picks them in System Settings: the Plasma style (the
  // panel's look) and the colour scheme (the programs', which the settings portal tells). The
  // whole global theme would also reload kwin's window decorations, and kwin then restarts its
  // compositing, which on this software renderer can leave the screen black for long.
  if (!run({kApplyDesktopTheme, dark ? "breeze-dark" : "breeze-light"}) ||
      !run({kApplyColourScheme, dark ? "BreezeDark" : "BreezeLight"}))
    return false;
  // The panel takes the style's colours once plasmashell has read it.
  const Rect above{0, 0, screen_.bounds().width, screen_.workarea().bottom()};
  return wait_until(
      [&] {
        const Shot shot = screen_.shot();
        return (contrast(shot.most_common(panel()), Rgb{255, 255, 255}) >= kDarkPanelContrast) == dark &&
               shot.colours(above) > kPlainColours;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kReadyWait));
}

Rect KdeSession::panel() const {
  const Rect all = screen_.bounds();
  const int top = screen_.workarea().bottom();
  return {0, top, all.width, all.bottom() - top};
}

}  // namespace kestrova_test
