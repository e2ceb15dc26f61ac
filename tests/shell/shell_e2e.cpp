// The whole program on a virtual display: the probe build of Kestrova.app started with a
// tray host, a notification server and logind on private buses, a keyring and the service
// double, driven the way a person would (tray clicks, a second launch, another window taking
// the focus, the menu's quit) and watched through the probe's lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_app/tray/panel.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_shell/painting.hpp"
#include "support/app_run.hpp"
#include "support/desktop_screen.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_logind.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/service_double.hpp"
#include "support/temp_dir.hpp"

// Last: the X headers define names (None, Bool) that clash with the ones above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using namespace std::chrono_literals;
using kestrova_core::json::Value;
namespace fs = std::filesystem;

constexpr auto kStartWait = 180s;
constexpr auto kEventWait = 60s;
// The virtual display the run is given (with_display.sh), and where the test clicks the tray icon on it.
constexpr kestrova_app::run::Area kScreen{0, 0, 1280, 800};
constexpr int kIconX = 1000;
constexpr int kIconY = 0;
// A page with text shows far more colours than this (anti-aliasing alone gives dozens); an
// empty window, one or two.
constexpr std::size_t kDrawnColours = 16;

// What stands in the way when the test cannot open the virtual display: whether the server's
// socket and the authority file the run made are still there.
std::string display_state() {
  const char* display = std::getenv("DISPLAY");
  if (!display) return "DISPLAY is not set: run under with_display.sh";
  const std::string name = display;
  const fs::path socket = "/tmp/.X11-unix/X" + name.substr(name.find(':') + 1);
  const char* authority = std::getenv("XAUTHORITY");
  const auto present = [](const fs::path& path) { return fs::exists(path) ? " (present)" : " (missing)"; };
  return "cannot open DISPLAY=" + name + ": socket " + socket.string() + present(socket) + ", XAUTHORITY " +
         (authority ? std::string(authority) + present(authority) : std::string("not set")) +
         "; the display's own messages are in the build folder's tests/shell_e2e.xvfb.log";
}

// One running copy of the program and what its probe wrote.
using Program = kestrova_test::AppProgram;

class ShellEndToEnd : public ::testing::Test {
 protected:
  ShellEndToEnd() {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    session_ = session ? session : "";
  }

  std::vector<std::string> environment() const {
    return {"DBUS_SYSTEM_BUS_ADDRESS=" + system_bus_.address(), "KESTROVA_PROBE_SERVICE_URL=" + service_.base_url(),
            "KESTROVA_PROBE_SERVICE_CA=" + service_.ca_file().string(), "NO_AT_BRIDGE=1",
            "MESA_SHADER_CACHE_DISABLE=true"};
  }

  // Whether `wait` passes before `done` holds, checking it every 20 ms.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds wait = kEventWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Pairs this computer the way the pairing screen does, through the engine's own code, and
  // leaves agent.json as a member who has seen the consent notice has it.
  void pair() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    ASSERT_EQ(kestrova_test::run_program(
                  {KESTROVA_PAIR_DEVICE, service_.base_url(), service_.ca_file().string(), service_.pairing_code()}, env),
              0);
    const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "dalvene.zaviri.kestrova";
    fs::create_directories(data);
    std::ofstream(data / "agent.json") << R"({"consentSeen":true,"owner":null,"instantDb":null,"localeSent":null})";
  }

  std::string session_;
  kestrova_test::PrivateBus system_bus_;
  kestrova_test::FakeLogind logind_{system_bus_.address()};
  kestrova_test::ServiceDouble service_;
  kestrova_test::TempDir folder_;
};

TEST_F(ShellEndToEnd, StartsUnpairedShowsThePageAndItsCaptchaWindowAndQuits) {
  ASSERT_FALSE(session_.empty()) << "run under dbus-run-session";
  kestrova_test::FakeTrayHost host(session_);
  Program program(folder_.path(), environment());
  ASSERT_GT(program.pid(), 0);

  // Not paired: the panel shows at start, with the page's own text.
  ASSERT_TRUE(program.wait_line("mapped", 0, kStartWait));
  const auto page = program.wait_line("page", 0, kStartWait);
  ASSERT_TRUE(page);
  EXPECT_FALSE((*page)["text"].get<std::string>().empty());
  // The pairing screen opens the service's challenge page as a child view of the panel.
  ASSERT_TRUE(program.wait_line("child-added", 0, kStartWait));
  // Without a GPU nothing is composited, and neither the page nor its child view may start a
  // view transition (WebKitGTK cannot show one then).
  const Value transitions = kestrova_shell::has_render_node() ? "function" : "undefined";
  const std::string_view probe = "return typeof document.startViewTransition";
  EXPECT_EQ(program.script(probe), transitions);
  EXPECT_EQ(program.script(probe, true), transitions);

  ASSERT_TRUE(host.wait_item(kEventWait));
  // The agent's first view reaches the tray: the tooltip names the status.
  const auto tooltip_deadline = std::chrono::steady_clock::now() + kEventWait;
  while (host.text_property("ToolTip") != "Kestrova \u00b7 Not paired" &&
         std::chrono::steady_clock::now() < tooltip_deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(host.text_property("ToolTip"), "Kestrova \u00b7 Not paired");
  EXPECT_EQ(host.text_property("XAyatanaLabel"), "");
  const std::vector<std::string> menu{"Not paired", "---", "Open Kestrova", "---", "Quit Kestrova"};
  EXPECT_EQ(host.menu_labels(), menu);

  // The pairing screen holds the captcha window, and the panel can still be put away and
  // brought back: a tray click hides it, a second launch (even with "--hidden") shows it again,
  // and the captcha window stays inside it all along.
  ASSERT_TRUE(host.activate(1000, 0));
  ASSERT_TRUE(program.wait_line("unmapped", 0, kEventWait));
  Program second(folder_.path(), environment(), {"--hidden"});
  EXPECT_EQ(second.wait_exit(kEventWait), 0);
  EXPECT_TRUE(program.wait_line("mapped", 1, kEventWait));
  EXPECT_EQ(program.lines("child-removed"), 0u);

  // The menu's quit ends the process with 0. The process may be gone before its answer to
  // the click leaves, so the click's own reply proves nothing: the exit status does.
  const std::string labels = ::testing::PrintToString(host.menu_labels());
  host.click("Quit Kestrova");
  EXPECT_EQ(program.wait_exit(kEventWait), 0) << labels;
}

// The panel in the light and the dark theme, saved for people to look at.
TEST_F(ShellEndToEnd, ScreenshotsOfThePanel) {
  const fs::path shots = fs::path(KESTROVA_BINARY_DIR) / "screenshots";
  fs::create_directories(shots);
  for (const std::string appearance : {"light", "dark"}) {
    kestrova_test::TempDir data;
    const fs::path settings = fs::path(std::getenv("XDG_DATA_HOME")) / "dalvene.zaviri.kestrova" / "settings.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"appearance":")" << appearance << R"("})";
    const fs::path shot = shots / ("panel-" + appearance + ".png");
    fs::remove(shot);
    auto env = environment();
    env.push_back("KESTROVA_PROBE_SNAPSHOT=" + shot.string());
    Program program(folder_.path(), env);
    ASSERT_TRUE(program.wait_line("snapshot", 0, kStartWait)) << appearance;
    EXPECT_GT(fs::file_size(shot), 1000u) << appearance;
  }
}

// The number of different colours the display shows inside the rectangle: what reached the
// screen, where WebKit's own snapshots paint the page again on their own.
std::size_t screen_colours(int x, int y, int width, int height) {
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  if (!pixels) return 0;
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const int channels = gdk_pixbuf_get_n_channels(pixels);
  const guchar* data = gdk_pixbuf_get_pixels(pixels);
  std::set<std::uint32_t> colours;
  for (int row = 0; row < height; ++row)
    for (int column = 0; column < width; ++column) {
      const guchar* pixel = data + row * stride + column * channels;
      colours.insert(std::uint32_t(pixel[0]) << 16 | std::uint32_t(pixel[1]) << 8 | pixel[2]);
    }
  g_object_unref(pixels);
  return colours.size();
}

// A tray host's click at (x, y): the pointer is there as the host tells the item of it. The
// program takes the point as the icon's place only on a panel strip, which this bare display
// has none of; elsewhere it goes by the pointer.
bool click_icon(kestrova_test::FakeTrayHost& host, int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), gdk_display_get_default_screen(display), x,
                  y);
  gdk_display_sync(display);
  return host.activate(x, y);
}

// A window of another program on the same display, which takes the focus when shown.
class OtherWindow {
 public:
  OtherWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 200, 200);
    gtk_window_move(GTK_WINDOW(window_), 0, 500);
  }
  ~OtherWindow() { gtk_widget_destroy(window_); }
  void take_focus() {
    gtk_widget_show(window_);
    gtk_window_present_with_time(GTK_WINDOW(window_), gdk_x11_get_server_time(gtk_widget_get_window(window_)));
    pump();
  }
  // Runs what GTK has pending.
  static void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(false);
  }

 private:
  GtkWidget* window_;
};

// After pairing the program starts with "--hidden" as the launch agent starts it: the panel
// stays hidden; clicks on the tray icon show it under the icon and hide it; another window
// taking the focus hides it; a second launch shows it; the system going to sleep makes it
// say goodbye to the service. Last in this file: it leaves the keyring paired.
TEST_F(ShellEndToEnd, StartsPairedTogglesUnderTheIconHidesOnFocusLossAndSaysGoodbyeBeforeSleep) {
  ASSERT_FALSE(session_.empty()) << "run under dbus-run-session";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << display_state();
  ASSERT_NO_FATAL_FAILURE(pair());
  kestrova_test::FakeTrayHost host(session_);
  Program program(folder_.path(), environment(), {"--hidden"});
  ASSERT_GT(program.pid(), 0);

  // Paired, no level yet: standby, and the panel stays hidden.
  ASSERT_TRUE(host.wait_item(kStartWait));
  EXPECT_TRUE(eventually([&] { return host.text_property("ToolTip") == "Kestrova \u00b7 Standby"; }, kStartWait))
      << host.text_property("ToolTip").value_or("no tooltip");
  EXPECT_EQ(program.lines("mapped"), 0u);

  // A click shows the panel under the icon; the next hides it; a third shows it again.
  ASSERT_TRUE(click_icon(host, kIconX, kIconY));
  const auto shown = program.wait_line("mapped", 0, kEventWait);
  ASSERT_TRUE(shown);
  const kestrova_app::run::Size size{(*shown)["width"].get<double>(), (*shown)["height"].get<double>()};
  const auto expected = kestrova_app::tray::placement({double(kIconX), double(kIconY), 0, 0}, 1.0, size, kScreen);
  EXPECT_EQ((*shown)["x"].get<double>(), expected.x);
  EXPECT_EQ((*shown)["y"].get<double>(), expected.y);
  // The page reaches the screen: text and pictures, not an empty window of one colour.
  EXPECT_TRUE(eventually([&] {
    return screen_colours(int(expected.x), int(expected.y), int(size.width), int(size.height)) >= kDrawnColours;
  })) << screen_colours(int(expected.x), int(expected.y), int(size.width), int(size.height)) << " colours";
  ASSERT_TRUE(click_icon(host, kIconX, kIconY));
  ASSERT_TRUE(program.wait_line("unmapped", 0, kEventWait));
  ASSERT_TRUE(click_icon(host, kIconX, kIconY));
  ASSERT_TRUE(program.wait_line("mapped", 1, kEventWait));

  // Another window takes the focus: the panel hides.
  {
    OtherWindow other;
    other.take_focus();
    EXPECT_TRUE(eventually([&] {
      OtherWindow::pump();
      return program.lines("unmapped") >= 2;
    }));
  }

  // A second launch shows the running copy's panel and ends with 0.
  Program second(folder_.path(), environment());
  EXPECT_EQ(second.wait_exit(kEventWait), 0);
  EXPECT_TRUE(program.wait_line("mapped", 2, kEventWait));

  // Window managers that put the focus on the screen itself, or on nothing, when the bare
  // desktop is clicked: the panel gives way there too.
  kestrova_test::Screen screen;
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  std::size_t shows = 3;
  for (const Window elsewhere : {DefaultRootWindow(x), Window(None)}) {
    ASSERT_TRUE(eventually([&] { return screen.focus_owner() == program.pid(); })) << elsewhere;
    XSetInputFocus(x, elsewhere, RevertToNone, CurrentTime);
    XFlush(x);
    EXPECT_TRUE(program.wait_line("unmapped", shows - 1, kEventWait)) << elsewhere;
    Program again(folder_.path(), environment());
    EXPECT_EQ(again.wait_exit(kEventWait), 0);
    EXPECT_TRUE(program.wait_line("mapped", shows++, kEventWait));
  }

  // The system is about to sleep: the service hears goodbye from this device.
  ASSERT_TRUE(eventually([&] { return !logind_.inhibits().empty(); }));
  logind_.prepare_for_sleep(true);
  const auto away = service_.wait_for_requests(1, "/device/public/1.0/away");
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].reply["status"].get<double>(), 200);
  logind_.prepare_for_sleep(false);

  host.click("Quit Kestrova");
  EXPECT_EQ(program.wait_exit(kEventWait), 0);
}

}  // namespace
