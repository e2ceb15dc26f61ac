// The whole program on a virtual display: the probe build of Kestrova.app started with a
// tray host, a notification server and logind on private buses, a keyring and the service
// double, driven the way a person would (tray clicks, a second launch, another window taking
// the focus, the menu's quit) and watched through the probe's lines.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_core/json.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_logind.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/service_double.hpp"
#include "support/temp_dir.hpp"

// Last: the X headers define names (None, Bool) that clash with the ones above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using kestrova_core::json::Value;
namespace fs = std::filesystem;

constexpr auto kStartWait = 180s;
constexpr auto kEventWait = 60s;

fs::path executable() { return fs::path(KESTROVA_PROBE_BUNDLE) / "Contents/MacOS/kestrova"; }

// One running copy of the program and what its probe wrote.
class Program {
 public:
  Program(const fs::path& folder, const std::vector<std::string>& environment, std::vector<std::string> arguments = {})
      : probe_(folder / ("probe-" + std::to_string(++count_) + ".jsonl")) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& extra : environment) env.push_back(extra);
    env.push_back("KESTROVA_PROBE_FILE=" + probe_.string());
    std::vector<std::string> argv{executable().string()};
    for (auto& a : arguments) argv.push_back(std::move(a));
    std::vector<char*> raw_argv, raw_env;
    for (auto& a : argv) raw_argv.push_back(a.data());
    raw_argv.push_back(nullptr);
    for (auto& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    if (posix_spawn(&pid_, raw_argv[0], nullptr, nullptr, raw_argv.data(), raw_env.data()) != 0) pid_ = -1;
  }
  ~Program() {
    if (pid_ > 0) kestrova_test::end_process(pid_, 5s);
  }

  // Waits for the probe's `index`-th line of `event` (counting from 0); the line.
  std::optional<Value> wait_line(std::string_view event, std::size_t index, std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
      std::size_t seen = 0;
      for (const auto& text : kestrova_test::read_lines(probe_)) {
        auto line = kestrova_core::json::parse(text);
        if (!line || (*line)["event"] != event) continue;
        if (seen++ == index) return *line;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }
  std::size_t lines(std::string_view event) {
    std::size_t n = 0;
    for (const auto& text : kestrova_test::read_lines(probe_)) {
      auto line = kestrova_core::json::parse(text);
      if (line && (*line)["event"] == event) ++n;
    }
    return n;
  }
  int wait_exit(std::chrono::seconds wait) {
    const int status = kestrova_test::wait_for_exit(pid_, wait);
    if (status != -1) pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }

 private:
  static inline int count_ = 0;
  fs::path probe_;
  pid_t pid_ = -1;
};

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
