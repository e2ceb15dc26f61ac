// The whole program run for end-to-end tests and the soak benchmark: the probe build of
// Kestrova.app started as a person would start it, driven through its page, and what the
// service double received read back as telemetry.
//
//   kestrova_test::ServiceDouble service;
//   kestrova_test::PulseDaemon sound(kestrova_test::headphone_sink_script(0.35));
//   kestrova_test::write_scenario(folder / "desk.csv", "desk", 1);
//   kestrova_test::AppProgram program(folder, kestrova_test::app_environment(service, sound, folder / "desk.csv"));
//   program.wait_page("return document.querySelector('[data-screen=pairing]') !== null", 120s);
//   program.script("document.querySelector('button').click()");
//   ...
//   auto received = kestrova_test::received_telemetry(service);
//   EXPECT_TRUE(received.duplicates.empty());
//
// The program needs a display (with_display.sh), a session bus and a keyring (with_keyring.sh), which
// also give it private XDG folders; `data_folder()` and `log_file()` name its files there.
// Uses no test framework, so benchmarks can link it.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_core/json.hpp"
#include "support/probe_program.hpp"
#include "support/pulse_daemon.hpp"
#include "support/service_double.hpp"
#include "support/slowdown.hpp"

namespace kestrova_test {

using kestrova_core::json::Value;

// The probe build's bundle, Kestrova.app.
std::filesystem::path probe_bundle();

// The program's data and log folders under the XDG folders of this process's environment.
std::filesystem::path data_folder();
std::filesystem::path log_file();

// Writes the motion trace of a built-in scenario (kestrova-motion-trace's scenarios).
void write_scenario(const std::filesystem::path& file, std::string_view scenario, std::uint64_t seed);

// The PulseAudio script of a Bluetooth headphone sink named like AirPods, the default sink,
// at `volume` (0..1), playing a 440 Hz tone; and of a built-in speaker to switch to.
inline constexpr std::string_view kHeadphoneSink = "bluez_output.A4_83_E7_12_34_56.1";
inline constexpr std::string_view kSpeakerSink = "alsa_output.pci-0000_00_1f.3.analog-stereo";
std::vector<std::string> headphone_sink_script(double volume);

// The variables that point the program at the double, the sound server and a motion trace.
std::vector<std::string> app_environment(const ServiceDouble& service, const PulseDaemon& sound,
                                         const std::optional<std::filesystem::path>& trace);

// How long one script in the page is waited for unless a caller says otherwise.
inline constexpr std::chrono::seconds kScriptWait = scaled_wait(std::chrono::seconds(60));
// How long the first check of `wait_page` is waited for before it is made again: longer than a
// check takes on a loaded machine, far shorter than the waits it makes up.
inline constexpr std::chrono::seconds kCheckWait = scaled_wait(std::chrono::seconds(10));

// One running copy of the probe build, driven through its page.
class AppProgram {
 public:
  // Starts the program with this process's environment plus `environment`, through `launcher`
  // when one is given (see ProbeProgram); it is ended (SIGTERM, then SIGKILL) with the object
  // unless it has exited. Throws when it cannot start.
  AppProgram(const std::filesystem::path& folder, const std::vector<std::string>& environment,
             std::vector<std::string> arguments = {}, std::vector<std::string> launcher = {});

  pid_t pid() const { return program_.pid(); }

  // The probe's `index`-th line of `event` (from 0), waited for up to `wait`.
  std::optional<Value> wait_line(std::string_view event, std::size_t index, std::chrono::seconds wait) const;
  // How many lines of `event` the probe wrote.
  std::size_t lines(std::string_view event) const;
  // The lines of `event` the probe wrote so far, in order.
  std::vector<Value> events(std::string_view event) const;

  // Runs `body` as an async function in the main view's page (or the newest child view's) and
  // answers its awaited value; none when the script failed or did not answer within `wait`.
  std::optional<Value> script(std::string_view body, bool child = false, std::chrono::seconds wait = kScriptWait);
  // Runs `condition` (an async function's body) until it answers true; false when `wait` passed.
  // A check sent while the page reloads can go unanswered (the document it ran in is gone), so
  // one that has no answer after kCheckWait is made again, each time given twice as long (up
  // to kScriptWait) in case the page is only slow.
  bool wait_page(std::string_view condition, std::chrono::seconds wait, bool child = false);
  // Writes the main view's visible part to `png`.
  bool snapshot(const std::filesystem::path& png, std::chrono::seconds wait = kScriptWait);
  // Where the newest child view (the captcha window) is laid out in the panel's content:
  // [x, y, width, height]; none without a child or an answer.
  std::optional<std::array<int, 4>> child_geometry(std::chrono::seconds wait = kScriptWait);
  // Sends the page the event `name` with `payload`, the way the agent sends its events (a
  // posture reminder is {"kind":"nudge"} under "notify").
  bool emit(std::string_view name, const Value& payload, std::chrono::seconds wait = kScriptWait);

  // Waits for the program's end: its exit status (128 + signal), -1 when it did not end.
  int wait_exit(std::chrono::seconds wait);
  // Ends the program with SIGKILL at once and reaps it.
  void kill_now();
  // The program's resident size in MiB, with that of its WebKit processes when `children`;
  // 0 once it ended.
  double resident_mib(bool children) const;

 private:
  std::optional<Value> request(Value request, std::string_view event, std::chrono::seconds wait);

  std::filesystem::path requests_;
  ProbeProgram program_;
  std::int64_t next_id_ = 1;
};

// Page scripts for AppProgram::script and wait_page: whether the screen `name` shows
// ([data-screen]); a click on the last enabled button inside `scope` (false when none).
std::string screen_is(std::string_view screen);
std::string click_last_button(std::string_view scope);
// A page script that answers the security check's state ([data-captcha]: "loading",
// "interactive", "ready", "failed") and first presses its "Try again" when it failed, as a
// person would: on a busy machine a challenge can outlast its loading limit.
extern const std::string kCaptchaStateRetryingFailed;

// On the pairing screen: types `code`, clicks the captcha window's check whenever one shows
// (pressing "Try again" when the check failed) and sends the form once it can, as a person
// would. The step that failed, or none.
std::optional<std::string> pair_through_page(AppProgram& program, const std::string& code, std::chrono::seconds wait);
// Pairs through the page (`pair_through_page`), then accepts the acceptance and the consent
// screens, whichever the member gets, until the dashboard shows. The step that failed, or none.
std::optional<std::string> pair_to_dashboard(AppProgram& program, const std::string& code, std::chrono::seconds wait);

// The telemetry lines of every batch the double carried out, in the order received.
struct ReceivedTelemetry {
  std::vector<Value> lines;
  std::vector<std::int64_t> duplicates;  // sequence numbers received more than once
  std::vector<std::int64_t> missing;     // numbers from 1 to `highest` never received
  std::int64_t highest = 0;
  std::size_t batches = 0;
};
ReceivedTelemetry received_telemetry(const ServiceDouble& service);

// The last sequence number the program's outbox handed out (its "seq" file); 0 when none.
std::int64_t outbox_sequence();

// Waits until the double has received every line the outbox numbered (1 to its "seq") and
// answers what it received; the last reading when `wait` passed first.
ReceivedTelemetry wait_all_received(const ServiceDouble& service, std::chrono::seconds wait);

}  // namespace kestrova_test
