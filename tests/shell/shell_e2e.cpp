// The whole program on a virtual display: the probe build of Kestrova.app started with a
// tray host, a notification server and logind on private buses, a keyring and the service
// double, driven the way a person would (tray clicks, a second launch, another window taking
// the focus, the menu's quit) and watched through the probe's lines.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_core/json.hpp"
#include "support/app_run.hpp"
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

  // While the captcha window is inside it, the panel is not found as a window with its page:
  // a tray click and a second launch leave it as it is; the second launch still ends with 0.
  ASSERT_TRUE(host.activate(1000, 0));
  Program second(folder_.path(), environment(), {"--hidden"});
  EXPECT_EQ(second.wait_exit(kEventWait), 0);
  EXPECT_EQ(program.lines("unmapped"), 0u);
  EXPECT_EQ(program.lines("mapped"), 1u);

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

}  // namespace
