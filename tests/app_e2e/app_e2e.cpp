// The whole application end to end, as a person runs it: the probe build of Kestrova.app on a
// virtual display with a private session bus and keyring, a tray host, a notification server,
// logind, a private sound server whose default output is a pair of Bluetooth headphones
// playing a tone, the service double as the development service, and head motion replayed from
// a generated trace. The test pairs through the real page and the captcha window, accepts,
// calibrates, runs the looping desk scenario for minutes, kills the program once in the middle,
// and then checks what the service, the notification server, the files and the log hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_core/json.hpp"
#include "kestrova_core/time.hpp"
#include "support/app_run.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_logind.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/service_double.hpp"
#include "support/slowdown.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using kestrova_test::click_last_button;
using kestrova_test::screen_is;
using namespace std::chrono_literals;
using kestrova_core::json::Value;
namespace fs = std::filesystem;

// Waits for the program, stretched in the slower sanitizer builds.
constexpr auto kStartWait = kestrova_test::scaled_wait(180s);
constexpr auto kEventWait = kestrova_test::scaled_wait(90s);
constexpr auto kDeliveryWait = kestrova_test::scaled_wait(60s);
constexpr auto kRedeliveryWait = kestrova_test::scaled_wait(30s);
constexpr auto kNotificationWait = kestrova_test::scaled_wait(10s);
constexpr double kVolume = 0.35;
// Seconds of the desk scenario before the killed run ends, and of the run after it: the first
// holds the slump and its reminder (about 130 s in), together they pass three minutes.
constexpr auto kBeforeKill = 150s;
constexpr auto kAfterKill = 200s;
// The fast pace of live reports while the service asks for them, and the slow one after.
constexpr double kFastLongest = 5 + 2.5;
constexpr double kSlowShortest = 30 - 2.5;
constexpr double kDemandSeconds = 90;
// Seconds between the double's pings on each socket.
constexpr double kSocketHeartbeat = 30;
// How much later than it was sent a demand may reach the program, in seconds: the fast pace
// lasts from then on.
constexpr double kDemandHeard = 10.0 * kestrova_test::kSlowdown;

// Reloads the page, leaving a mark on the old one so that a check cannot pass on it. The reload
// starts after the script has answered.
constexpr const char* kReload = "window.__kestrovaReloading = true; setTimeout(() => location.reload()); return true";
// Whether the page has settled for a picture: its fonts loaded and no animation that ends (a
// view transition, a fade) still running, for two frames in a row.
constexpr const char* kSettled =
    "const busy = () => document.fonts.status !== 'loaded' || document.getAnimations().some(a =>"
    "  a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime ?? Infinity));"
    "if (busy()) return false;"
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "return !busy()";

const std::vector<std::string> kLanguages{"en", "es", "fr", "de", "it", "pt", "tr", "ja"};
const std::vector<std::string> kAppearances{"light", "dark"};

// Whether each screen is photographed in every language and appearance. That tour is what the
// optimised build's run is for; a sanitizer build spends its time on what the sanitizer checks,
// and a developer's quick run (KESTROVA_E2E_SHOTS=0) on the rest: both take one picture of each
// screen, in English and light.
bool whole_tour() {
  const char* shots = std::getenv("KESTROVA_E2E_SHOTS");
  return kestrova_test::kSlowdown == 1 && !(shots && std::string_view(shots) == "0");
}

std::string posture_is(std::string_view status) {
  return "return document.querySelector('[data-posture=\"" + std::string(status) + "\"]') !== null";
}

// A whole file read as JSON; null when it is missing or not JSON.
Value read_json(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  auto parsed = kestrova_core::json::parse(text);
  return parsed ? *parsed : Value();
}

// The files a process maps, one a line, each once.
std::string mapped_libraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  for (std::string line; std::getline(maps, line);)
    if (const auto slash = line.find('/'); slash != std::string::npos) files.insert(line.substr(slash));
  std::string out;
  for (const auto& file : files) out += file + "\n";
  return out;
}

// What the program logged of its uploads (their answers, or why it held them back) and what
// its outbox still holds, for a delivery that fell short.
std::string delivery_story() {
  std::string out = "the program's uploads:";
  for (const auto& entry : fs::directory_iterator(kestrova_test::log_file().parent_path())) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const bool batch = line.find("/telemetry/public/1.0/batch") != std::string::npos &&
                         line.find("\"target\":\"kestrova_body\"") == std::string::npos;
      if (batch || line.find("kestrova_app::upload") != std::string::npos) out += "\n  " + line.substr(0, 400);
    }
  }
  out += "\nthe outbox holds:";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kestrova_test::data_folder() / "outbox", error))
    out += " " + entry.path().filename().string() + " (" +
           std::to_string(entry.is_regular_file() ? entry.file_size() : 0) + " bytes)";
  return out;
}

// The wall-clock times (from the reports' own "ts") of the live reports sent from `since` on.
std::vector<double> live_times(const kestrova_test::ServiceDouble& service, std::size_t since) {
  std::vector<double> out;
  for (const auto& r : service.requests(since, "/telemetry/public/1.0/live")) {
    const Value body = r.json();
    const auto stamp = body.is_object() && body["ts"].is_string()
                           ? kestrova_core::parse_rfc3339(body["ts"].get<std::string>())
                           : std::nullopt;
    if (stamp) out.push_back(double(stamp->seconds) + double(stamp->nanos) / 1e9);
  }
  return out;
}

// The pace of the live reports after a demand for them made at `asked` (wall seconds): the gaps
// of the fast pace, when it turned slow (the report after which the first longer gap began, in
// seconds after the demand) and the gaps from then on.
struct LivePace {
  std::vector<double> fast;
  std::optional<double> turned;
  std::vector<double> slow;
};

LivePace live_pace(const std::vector<double>& times, double asked) {
  LivePace pace;
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i - 1] <= asked + 2) continue;  // the demand is on its way in the first seconds
    const double gap = times[i] - times[i - 1];
    if (!pace.turned && gap <= kFastLongest) {
      pace.fast.push_back(gap);
      continue;
    }
    if (!pace.turned) pace.turned = times[i - 1] - asked;
    pace.slow.push_back(gap);
  }
  return pace;
}

bool reminded(kestrova_test::FakeNotificationServer& notifications) {
  return std::ranges::any_of(notifications.wait_shown(0, std::chrono::milliseconds(0)),
                             [](const auto& shown) { return shown.summary == "Lift your head"; });
}

// Chooses the tray menu's quit and expects the exit status 0. The process may be gone before
// its answer to the click leaves, so the click's own reply proves nothing; a click that a menu
// rebuilt meanwhile hid is made again.
void quit(kestrova_test::FakeTrayHost& host, kestrova_test::AppProgram& program) {
  ASSERT_TRUE(host.wait_item(kEventWait));
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  for (;;) {
    host.click("Quit Kestrova");
    const int status = program.wait_exit(5s);
    if (status != -1) {
      EXPECT_EQ(status, 0);
      return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << ::testing::PrintToString(host.menu_labels()) << " " << host.layout_error();
  }
}

class AppEndToEnd : public ::testing::Test {
 protected:
  AppEndToEnd() {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    session_ = session ? session : "";
  }

  std::vector<std::string> environment(const std::optional<fs::path>& trace) const {
    auto env = kestrova_test::app_environment(service_, sound_, trace);
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system_bus_.address());
    return env;
  }

  void write_settings(const std::string& language, const std::string& appearance) const {
    const fs::path file = kestrova_test::data_folder() / "settings.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"language":")" << language << R"(","appearance":")" << appearance << R"("})";
  }

  // Saves `screen` in every language and appearance (see `whole_tour`), reloading the page
  // with each setting; `open` brings the page from its first screen to the one to photograph.
  void shoot(kestrova_test::AppProgram& program, const std::string& screen, const std::string& open = {}) {
    const bool whole = whole_tour();
    const std::vector<std::string> languages = whole ? kLanguages : std::vector<std::string>{"en"};
    const std::vector<std::string> appearances = whole ? kAppearances : std::vector<std::string>{"light"};
    const fs::path folder = fs::path(KESTROVA_BINARY_DIR) / "screenshots" / "app";
    fs::create_directories(folder);
    for (const auto& language : languages) {
      for (const auto& appearance : appearances) {
        write_settings(language, appearance);
        ASSERT_TRUE(program.script(kReload));
        const std::string ready = "return !window.__kestrovaReloading && document.documentElement.lang.startsWith('" + language +
                                  "') && document.documentElement.dataset.theme === '" + appearance +
                                  "' && document.querySelector('[data-screen]') !== null";
        ASSERT_TRUE(program.wait_page(ready, kEventWait)) << screen << " " << language << " " << appearance;
        if (!open.empty()) {
          ASSERT_TRUE(program.script(open)) << screen;
        }
        ASSERT_TRUE(program.wait_page(screen_is(screen), kEventWait)) << screen << " " << language;
        ASSERT_TRUE(program.wait_page(kSettled, kEventWait)) << screen << " " << language << " " << appearance;
        const fs::path shot = folder / (screen + "-" + language + "-" + appearance + ".png");
        ASSERT_TRUE(program.snapshot(shot)) << shot;
        EXPECT_GT(fs::file_size(shot), 1000u) << shot;
      }
    }
    // The rest of the run reads the page in English and light.
    if (languages.back() == "en" && appearances.back() == "light") return;
    write_settings("en", "light");
    ASSERT_TRUE(program.script(kReload));
    ASSERT_TRUE(program.wait_page("return !window.__kestrovaReloading && document.querySelector('[data-screen]') !== null",
                                  kEventWait));
  }

  std::string session_;
  kestrova_test::PrivateBus system_bus_;
  kestrova_test::FakeLogind logind_{system_bus_.address()};
  kestrova_test::ServiceDouble service_;
  kestrova_test::PulseDaemon sound_{kestrova_test::headphone_sink_script(kVolume)};
  kestrova_test::TempDir folder_;
};

TEST_F(AppEndToEnd, PairsRunsTheDeskAndDeliversEveryLineOnceAcrossAKill) {
  ASSERT_FALSE(session_.empty()) << "run under with_keyring.sh (a private session bus)";
  kestrova_test::FakeTrayHost host(session_);
  kestrova_test::FakeNotificationServer notifications(session_);
  // Pings keep the sockets alive: the program drops a socket silent for 75 s and connects
  // again, and the live demand of step 3, pushed on a socket it is about to drop when the
  // program took long to start, would be lost.
  service_.configure({{"socketHeartbeat", kSocketHeartbeat}});
  const fs::path upright = folder_ / "upright.csv";
  const fs::path desk = folder_ / "desk.csv";
  kestrova_test::write_scenario(upright, "upright", 3);
  kestrova_test::write_scenario(desk, "desk", 5);

  // 1. Unpaired: the pairing screen; its pictures; then the code and the captcha as a person
  //    types and clicks them, the acceptance and the consent.
  {
    kestrova_test::AppProgram program(folder_.path(), environment(upright));
    ASSERT_TRUE(program.wait_page(screen_is("pairing"), kStartWait));
    ASSERT_NO_FATAL_FAILURE(shoot(program, "pairing"));
    ASSERT_TRUE(program.wait_page(screen_is("pairing"), kEventWait));

    const std::string code = service_.pairing_code({{"user", {{"acceptance", {{"required", true}}}}}});
    const auto failed = kestrova_test::pair_through_page(program, code, kEventWait);
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(program.wait_page(screen_is("acceptance"), kEventWait));
    ASSERT_TRUE(program.script(click_last_button("[data-screen=\"acceptance\"]")));
    ASSERT_TRUE(program.wait_page(screen_is("consent"), kEventWait));
    ASSERT_TRUE(program.script(click_last_button("[data-screen=\"consent\"]")));
    ASSERT_TRUE(program.wait_page(screen_is("dashboard"), kEventWait));

    // Sitting upright: calibrate from the dashboard, then posture is tracked.
    ASSERT_TRUE(program.wait_page(posture_is("needsCalibration"), kEventWait))
        << program.script("return document.querySelector('[data-posture]')?.dataset.posture ?? document.body.innerText")
               .value_or(Value())
               .dump();
    ASSERT_TRUE(program.script(click_last_button("[data-posture=\"needsCalibration\"]")));
    ASSERT_TRUE(program.wait_page(posture_is("tracking"), kEventWait));

    ASSERT_NO_FATAL_FAILURE(shoot(program, "dashboard"));
    // The header's last button opens the settings (and closes them again); a reload keeps
    // the route.
    const std::string header_button = "[...document.querySelectorAll('header button')].pop().click(); return true";
    ASSERT_NO_FATAL_FAILURE(shoot(program, "settings", "if (!document.querySelector('[data-screen=\"settings\"]')) " + header_button));
    ASSERT_TRUE(program.wait_page(screen_is("settings"), kEventWait));
    ASSERT_TRUE(program.script(header_button));
    ASSERT_TRUE(program.wait_page(screen_is("dashboard"), kEventWait));

    ASSERT_NO_FATAL_FAILURE(quit(host, program));
  }

  const Value state = service_.state();
  ASSERT_EQ(state["devices"].size(), 1u) << state.dump();
  const Value device = state["devices"].begin().value();
  EXPECT_FALSE(device["registration"].is_null()) << device.dump();

  // 2. The desk scenario after a restart: the stored frame tracks at once. Killed mid-run.
  const auto files_after_first = [] {
    return std::make_pair(read_json(kestrova_test::data_folder() / "monitor.json"),
                          read_json(kestrova_test::data_folder() / "agent.json"));
  };
  const auto [monitor_file, agent_file] = files_after_first();
  ASSERT_TRUE(monitor_file.is_object());
  ASSERT_TRUE(agent_file.is_object());
  ASSERT_TRUE(monitor_file.contains("frames")) << monitor_file.dump();
  EXPECT_EQ(monitor_file["frames"].size(), 1u) << monitor_file.dump();
  {
    kestrova_test::AppProgram program(folder_.path(), environment(desk));
    ASSERT_TRUE(program.wait_page(screen_is("dashboard"), kStartWait));
    ASSERT_TRUE(program.wait_page(posture_is("tracking"), kEventWait));
    std::this_thread::sleep_for(kBeforeKill);
    // The slump's reminder comes about 130 s into the scenario, or somewhat later on a busy
    // machine (checked at the end).
    (void)kestrova_test::wait_until([&] { return reminded(notifications); }, kEventWait);
    program.kill_now();
  }
  // Both files still read after the kill, with the frame and the consent kept.
  const auto [monitor_killed, agent_killed] = files_after_first();
  EXPECT_EQ(monitor_killed["frames"], monitor_file["frames"]);
  EXPECT_EQ(agent_killed["consentSeen"], agent_file["consentSeen"]);

  // 3. Started again: the service asks for live reports over the realtime channel.
  {
    const std::size_t opened = service_.control("GET", "/ws")["opened"].get<std::size_t>();
    kestrova_test::AppProgram program(folder_.path(), environment(desk));
    ASSERT_TRUE(program.wait_page(screen_is("dashboard"), kStartWait));
    ASSERT_TRUE(program.wait_page(posture_is("tracking"), kEventWait));
    service_.socket_messages(0, opened + 1, kEventWait);
    const Value sockets = service_.control("GET", "/ws");
    ASSERT_FALSE(sockets["connections"].empty()) << sockets.dump();
    // With calls made and the realtime channel open, the program holds one TLS library: the
    // one its web views load too.
    const std::string libraries = mapped_libraries(program.pid());
    EXPECT_NE(libraries.find("libgnutls"), std::string::npos) << libraries;
    for (const char* other : {"libssl", "libcrypto", "libcurl"})
      EXPECT_EQ(libraries.find(other), std::string::npos) << other << " in " << libraries;
    const auto asked = kestrova_core::wall_now();
    const std::string expires = kestrova_core::iso({asked.seconds + 600, 0});
    const std::size_t live_from = service_.requests().size();
    service_.push({{"type", "live.demand"}, {"data", {{"active", true}, {"expiresAt", expires}}}});
    std::this_thread::sleep_for(kAfterKill);

    // Fast while asked, slow once the 90 s from when the program heard the demand are over; two
    // slow gaps come later when the demand reached it late.
    const double start = double(asked.seconds) + double(asked.nanos) / 1e9;
    LivePace pace;
    (void)kestrova_test::wait_until(
        [&] {
          pace = live_pace(live_times(service_, live_from), start);
          return pace.slow.size() >= 2;
        },
        kEventWait);
    EXPECT_GE(pace.fast.size(), std::size_t(kDemandSeconds / kFastLongest) - 2);
    ASSERT_TRUE(pace.turned) << "the reports never turned slow: " << ::testing::PrintToString(pace.fast);
    EXPECT_GE(*pace.turned, kDemandSeconds - kFastLongest) << ::testing::PrintToString(pace.fast);
    EXPECT_LE(*pace.turned, kDemandSeconds + kDemandHeard) << ::testing::PrintToString(pace.fast);
    for (const double gap : pace.slow) EXPECT_GE(gap, kSlowShortest) << ::testing::PrintToString(pace.slow);
    EXPECT_GE(pace.slow.size(), 2u);

    // The session ends (power off): the goodbye; then the menu's quit.
    const std::size_t before_goodbye = service_.requests().size();
    logind_.prepare_for_shutdown(true);
    EXPECT_FALSE(service_.wait_for_requests(1, "/device/public/1.0/away", kDeliveryWait).empty());
    EXPECT_GE(service_.requests(before_goodbye, "/device/public/1.0/away").size(), 1u);
    ASSERT_NO_FATAL_FAILURE(quit(host, program));
  }

  // 4. Once more, then the headphones come off: everything queued goes up.
  {
    kestrova_test::AppProgram program(folder_.path(), environment(desk));
    ASSERT_TRUE(program.wait_page(screen_is("dashboard"), kStartWait));
    const auto [monitor_again, agent_again] = files_after_first();
    EXPECT_EQ(monitor_again["frames"], monitor_file["frames"]);
    EXPECT_EQ(agent_again["consentSeen"], true);
    // Taking them off (and, should a line come after that upload, on and off again) sends
    // what is queued at once.
    ASSERT_EQ(sound_.run({"pactl", "set-default-sink", std::string(kestrova_test::kSpeakerSink)}), 0);
    auto received = kestrova_test::wait_all_received(service_, kDeliveryWait);
    for (int again = 0; again < 3 && !(received.missing.empty() && received.highest >= kestrova_test::outbox_sequence());
         ++again) {
      for (auto sink : {kestrova_test::kHeadphoneSink, kestrova_test::kSpeakerSink}) {
        ASSERT_EQ(sound_.run({"pactl", "set-default-sink", std::string(sink)}), 0);
        received = kestrova_test::wait_all_received(service_, kRedeliveryWait);
      }
    }
    EXPECT_TRUE(received.missing.empty()) << ::testing::PrintToString(received.missing) << "\n" << delivery_story();
    EXPECT_TRUE(received.duplicates.empty()) << ::testing::PrintToString(received.duplicates);
    EXPECT_EQ(received.highest, kestrova_test::outbox_sequence()) << delivery_story();

    double slump = 0;
    std::set<std::string> states;
    std::size_t volume_lines = 0;
    for (const auto& line : received.lines) {
      if (line["type"] == "volume") {
        ++volume_lines;
        EXPECT_EQ(line["route"], "airpods") << line.dump();
        const double db = line["dbEst"].get<double>();
        EXPECT_GT(db, 30) << line.dump();
        EXPECT_LT(db, 110) << line.dump();
        EXPECT_NEAR(line["dbHigh"].get<double>() - db, 6, 0.11) << line.dump();
        EXPECT_NEAR(db - line["dbLow"].get<double>(), 6, 0.11) << line.dump();
        EXPECT_NEAR(line["volume"].get<double>(), kVolume, 0.01) << line.dump();
      } else if (line["type"] == "posture") {
        const std::string state_text = line["state"].get<std::string>();
        states.insert(state_text);
        if (state_text == "slump") {
          slump += line["durationSec"].get<double>();
          // A stretch of the sustained slump scores low; the short pieces at its ends (the
          // recovery before the alert ends, a run cut by the kill) may hold better grades.
          if (line.contains("score") && line["durationSec"].get<double>() >= 30) {
            EXPECT_LE(line["score"].get<double>(), 40) << line.dump();
          }
        }
      }
    }
    EXPECT_GT(volume_lines, 0u);
    // The scenario slumps for about a minute of each pass and cannot be graded while walking.
    EXPECT_GT(slump, 40);
    EXPECT_TRUE(states.contains("ok"));
    EXPECT_TRUE(states.contains("unmeasurable"));

    ASSERT_NO_FATAL_FAILURE(quit(host, program));
  }

  // The slump's reminder reached the notification server.
  EXPECT_TRUE(kestrova_test::wait_until([&] { return reminded(notifications); }, kNotificationWait));

  // No secret of the run is anywhere in the log.
  std::string log;
  for (const auto& entry : fs::directory_iterator(kestrova_test::log_file().parent_path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(log.empty());
  for (const auto& secret : service_.secrets()) {
    if (secret.size() < 6) continue;
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a secret: " << secret.substr(0, 4) << "…";
    // A pairing code as typed, with its hyphen.
    if (secret.size() == 8) {
      EXPECT_EQ(log.find(secret.substr(0, 4) + "-" + secret.substr(4)), std::string::npos) << secret.substr(0, 4);
    }
  }
}

}  // namespace
