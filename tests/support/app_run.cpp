/*
 * Starts the probe build as a child process, drives its page and reads back what reached the
 * service double. Control goes through a request file: AppProgram::request appends a JSON line
 * with a fresh id and waits for the answering line that carries it. script, snapshot,
 * child_geometry and emit are built on request, wait_page repeats script, and the pairing helpers
 * combine the two. Telemetry is judged apart from the page, by comparing the double's batches with
 * the outbox's sequence file.
 */
#include "support/app_run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kestrova_app/config/context.hpp"
#include "kestrova_motion_trace/generator.hpp"
#include "kestrova_motion_trace/trace_file.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrova_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPagePoll = 250ms;
constexpr auto kEndGrace = 5s;

fs::path xdg(const char* variable, const char* fallback) {
  // An empty or relative value counts as unset, as the XDG base directory rules ask, so the
  // fallback under HOME applies.
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (!home) throw std::runtime_error("HOME is not set");
  return fs::path(home) / fallback;
}

// VmRSS of one process in kB; 0 when it is gone.
double resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The number starts after the six characters of the label: strtod skips the padding and stops at
  // the unit, so "VmRSS:   2048 kB" gives 2048. A zombie's status has no such line and gives 0.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  return 0;
}

// The direct children of `pid`, from /proc/*/stat.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are read from after the last one: "42 (a) b) S 7" leaves "S 7", state S and parent 7.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) found.push_back(pid_t(std::stol(name)));
  }
  return found;
}

// What went wrong, with the end of the program's log, which says what the program saw.
std::string failure(std::string what) {
  constexpr std::size_t kLastLines = 30;
  std::ifstream in(log_file());
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    // Request and response bodies are repeated in full at debug level; the summaries suffice.
    if (line.find("\"target\":\"kestrova_body\"") != std::string::npos) continue;
    last.push_back(std::move(line));
    if (last.size() > kLastLines) last.pop_front();
  }
  what += "\nthe program's log ends:";
  for (const auto& line : last) what += "\n  " + line;
  return what;
}

}  // namespace

fs::path probe_bundle() { return binary_dir() / "probe/Kestrova.app"; }

fs::path data_folder() { return xdg("XDG_DATA_HOME", ".local/share") / kestrova_app::config::kIdentifier; }

fs::path log_file() { return xdg("XDG_STATE_HOME", ".local/state") / kestrova_app::config::kIdentifier / "kestrova.log"; }

void write_scenario(const fs::path& file, std::string_view scenario, std::uint64_t seed) {
  const auto chosen = kestrova_motion_trace::scenario(scenario, seed);
  if (!chosen) throw std::runtime_error("no motion scenario " + std::string(scenario));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  kestrova_motion_trace::write_trace(out, kestrova_motion_trace::generate(*chosen));
  // Flushed by hand because the destructor would drop a write error, such as a full disk, without
  // a word.
  if (!out.flush()) throw std::runtime_error("could not write " + file.string());
}

std::vector<std::string> headphone_sink_script(double volume) {
  const std::string headphones(kHeadphoneSink);
  const std::string speaker(kSpeakerSink);
  // Order matters: a sink must be loaded before a later line names it. PulseAudio's full volume is
  // 65536, so 0.35 becomes 22937, cut down to a whole number.
  return {
      "load-module module-null-sink sink_name=" + headphones +
          " sink_properties='device.description=\"AirPods Pro\" device.bus=bluetooth "
          "api.bluez5.address=A4:83:E7:12:34:56'",
      "load-module module-null-sink sink_name=" + speaker +
          " sink_properties='device.description=\"Built-in Audio Analog Stereo\" device.bus=pci'",
      "set-default-sink " + headphones,
      "set-sink-volume " + headphones + " " + std::to_string(int(volume * 65536)),
      "load-module module-sine sink=" + headphones + " frequency=440",
  };
}

std::vector<std::string> app_environment(const ServiceDouble& service, const PulseDaemon& sound,
                                         const std::optional<fs::path>& trace) {
  std::vector<std::string> out{"KESTROVA_PROBE_SERVICE_URL=" + service.base_url(),
                               "KESTROVA_PROBE_SERVICE_CA=" + service.ca_file().string(),
                               "PULSE_SERVER=" + sound.server(), "NO_AT_BRIDGE=1",
                               "MESA_SHADER_CACHE_DISABLE=true"};
  out.push_back("KESTROVA_MOTION_TRACE=" + (trace ? trace->string() : std::string()));
  return out;
}

namespace {

// The file of test requests for the next program started from `folder`.
fs::path requests_file(const fs::path& folder) {
  // Shared by all folders, so two programs started from the same folder get different files, such
  // as requests-1.jsonl and requests-2.jsonl, and do not read each other's requests.
  static std::atomic<int> count{0};
  return folder / ("requests-" + std::to_string(++count) + ".jsonl");
}

std::vector<std::string> with_requests(std::vector<std::string> environment, const fs::path& requests) {
  environment.push_back("KESTROVA_PROBE_SCRIPTS=" + requests.string());
  return environment;
}

}  // namespace

// `requests_` must stay declared before `program_` in the class: members are initialised in that
// order, and the program's environment is built from the finished path.
AppProgram::AppProgram(const fs::path& folder, const std::vector<std::string>& environment,
                       std::vector<std::string> arguments, std::vector<std::string> launcher)
    : requests_(requests_file(folder)),
      program_(probe_bundle(), folder, with_requests(environment, requests_), std::move(arguments),
               std::move(launcher)) {
  if (program_.pid() <= 0) throw std::runtime_error("could not start the program in " + probe_bundle().string());
}

std::optional<Value> AppProgram::wait_line(std::string_view event, std::size_t index, std::chrono::seconds wait) const {
  return program_.wait_line(event, index, wait);
}

std::size_t AppProgram::lines(std::string_view event) const { return program_.lines(event).size(); }

std::vector<Value> AppProgram::events(std::string_view event) const { return program_.lines(event); }

// The id ties an answer to its question. If request 3 times out and its answer comes while request
// 4 waits, the line with id 3 is passed over instead of being taken as the answer to 4.
std::optional<Value> AppProgram::request(Value request, std::string_view event, std::chrono::seconds wait) {
  const std::int64_t id = next_id_++;
  request["id"] = id;
  const std::string text = kestrova_core::json::dump(request) + "\n";
  // One write of the whole line, so the probe never reads half of it as a line. Readable by a
  // program that a launcher started as another user.
  const int fd = ::open(requests_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("could not write " + requests_.string());
  }
  ::close(fd);
  return program_.wait_for(event, [id](const Value& line) { return line["id"] == id; }, wait);
}

std::optional<Value> AppProgram::script(std::string_view body, bool child, std::chrono::seconds wait) {
  Value ask{{"script", std::string(body)}};
  if (child) ask["target"] = "child";
  auto answer = request(std::move(ask), "script", wait);
  // An error line and silence both become none; wait_page tells them apart by the time that
  // passed.
  if (!answer || answer->contains("error")) return std::nullopt;
  return (*answer)["result"];
}

bool AppProgram::wait_page(std::string_view condition, std::chrono::seconds wait, bool child) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Grows only after a check that used up the whole bound: unscaled, 10 s, then 20, 40 and at most
  // 60. A script that fails at once also has no answer but leaves the bound as it is.
  std::chrono::seconds bound = kCheckWait;
  do {
    const auto asked = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - asked);
    // `left` is cut to whole seconds, so 0.4 s becomes 0 and is raised to 1; the last check can
    // therefore run a little past the deadline. The condition is tried at least once, even with a
    // `wait` of zero.
    const auto answer = script(condition, child, std::clamp(left, std::chrono::seconds(1), bound));
    if (answer && *answer == true) return true;
    // Unanswered in time: lost to a reload, or a page too busy to answer soon, which the next
    // check gives twice as long.
    if (!answer && std::chrono::steady_clock::now() - asked >= bound) bound = std::min(bound * 2, kScriptWait);
    std::this_thread::sleep_for(kPagePoll);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool AppProgram::snapshot(const fs::path& png, std::chrono::seconds wait) {
  auto answer = request({{"snapshot", png.string()}}, "snapshot", wait);
  return answer && (*answer)["written"] == true;
}

std::optional<std::array<int, 4>> AppProgram::child_geometry(std::chrono::seconds wait) {
  auto answer = request({{"geometry", true}}, "geometry", wait);
  if (!answer || !(*answer)["width"].is_number_integer()) return std::nullopt;
  const Value& box = *answer;
  return std::array<int, 4>{box["x"].get<int>(), box["y"].get<int>(), box["width"].get<int>(), box["height"].get<int>()};
}

bool AppProgram::emit(std::string_view name, const Value& payload, std::chrono::seconds wait) {
  // True means the probe answered, not that the page acted on the event; a caller that needs the
  // effect has to wait for it separately.
  return request({{"emit", std::string(name)}, {"payload", payload}}, "emitted", wait).has_value();
}

int AppProgram::wait_exit(std::chrono::seconds wait) { return program_.wait_exit(wait); }

void AppProgram::kill_now() {
  // kill with pid 0 would signal this process's own group, and with -1 every process it may
  // signal, so such values must not get through.
  if (program_.pid() <= 0) return;
  ::kill(program_.pid(), SIGKILL);
  program_.wait_exit(kEndGrace);
}

double AppProgram::resident_mib(bool children) const {
  const pid_t pid = program_.pid();
  if (pid <= 0) return 0;
  double kb = resident_kb(pid);
  // Only direct children are added, not theirs. Pages shared between processes count once in each,
  // so the sum can exceed the memory really in use.
  if (children)
    for (pid_t child : children_of(pid)) kb += resident_kb(child);
  return kb / 1024;
}

std::string screen_is(std::string_view screen) {
  return "return document.querySelector('[data-screen=\"" + std::string(screen) + "\"]') !== null";
}

const std::string kCaptchaStateRetryingFailed =
    "const c = document.querySelector('[data-captcha]'); if (!c) return null;"
    "if (c.dataset.captcha === 'failed') c.querySelector('button')?.click(); return c.dataset.captcha;";

std::string click_last_button(std::string_view scope) {
  // `scope` lands inside a single-quoted script string, so a single quote in it ends that string;
  // pair_to_dashboard uses this to join in the page's own variable `s`. A plain selector must use
  // double quotes.
  return "const all = [...document.querySelectorAll('" + std::string(scope) +
         " button')].filter(b => !b.disabled); if (!all.length) return false; all[all.length - 1].click(); return "
         "true";
}

std::optional<std::string> pair_through_page(AppProgram& program, const std::string& code, std::chrono::seconds wait) {
  // React reads the field through its input event, so the value goes in through the
  // element's own setter, as typing would.
  if (!program.wait_page("return document.querySelector('[data-screen=\"pairing\"] input') !== null", wait))
    return failure("the pairing screen has no code field");
  // `code` is pasted into the script unescaped, so it must hold no single quote or backslash. The
  // answer is the field's value after the event: an eight-character code comes back as nine, the
  // extra one being the separator.
  const auto typed = program.script(
      "const input = document.querySelector('[data-screen=\"pairing\"] input');"
      "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
      "input.focus(); set.call(input, '" + code + "');"
      "input.dispatchEvent(new Event('input', {bubbles: true})); return input.value");
  // The field shows the code in two groups of four.
  if (!typed || !typed->is_string() || typed->get<std::string>().size() != code.size() + 1)
    return failure("the code was not typed: " + (typed ? typed->dump() : std::string("no answer")));
  // A challenge that outlasts its loading limit (a busy machine) fails and, tried again, comes
  // with a new check: every check that shows is clicked until the form can be sent.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Sending is tried before the deadline is looked at, so a ready form gets at least one try.
    // Each of the three scripts may take kCheckWait, so a round can overrun the deadline by about
    // 30 s unscaled.
    const auto sent = program.script("const b = document.querySelector('[data-screen=\"pairing\"] button[type=\"submit\"]');"
                                     "if (!b || b.disabled) return false; b.click(); return true",
                                     false, kCheckWait);
    if (sent && sent->is_boolean() && sent->get<bool>()) return std::nullopt;
    const auto state = program.script(kCaptchaStateRetryingFailed, false, kCheckWait);
    program.script("const b = document.getElementById('check'); if (b && !b.hidden) b.click(); return true", true, kCheckWait);
    if (std::chrono::steady_clock::now() >= deadline)
      return failure("the form could not be sent; the security check: " + (state ? state->dump() : std::string("no answer")));
    std::this_thread::sleep_for(kPagePoll);
  }
}

std::optional<std::string> pair_to_dashboard(AppProgram& program, const std::string& code, std::chrono::seconds wait) {
  // `wait` bounds single steps, not the call: the code field, the sending loop and the wait below
  // each start it anew.
  if (auto failed = pair_through_page(program, code, wait)) return failed;
  if (!program.wait_page("const s = document.querySelector('[data-screen]')?.dataset.screen;"
                         "if (s === 'dashboard') return true;"
                         "if (s === 'acceptance' || s === 'consent') {" +
                             click_last_button("[data-screen=\"' + s + '\"]") + "} return false",
                         wait))
    return failure("the dashboard did not show");
  return std::nullopt;
}

ReceivedTelemetry received_telemetry(const ServiceDouble& service) {
  ReceivedTelemetry out;
  std::map<std::int64_t, int> seen;
  const Value state = service.state();
  for (const auto& batch : state["batches"]) {
    ++out.batches;
    for (const auto& line : batch["samples"]) {
      out.lines.push_back(line);
      if (line.contains("seq") && line["seq"].is_number_integer()) {
        const auto seq = line["seq"].get<std::int64_t>();
        // Listed when the count reaches exactly 2, so a number received three times appears once.
        // Sequence numbers 1, 2, 2, 4 give duplicates {2}, highest 4 and, from the loop below,
        // missing {3}.
        if (++seen[seq] == 2) out.duplicates.push_back(seq);
        out.highest = std::max(out.highest, seq);
      }
    }
  }
  // Stops at the highest number received, so lines lost at the end do not show as missing;
  // wait_all_received finds those through the outbox.
  for (std::int64_t seq = 1; seq <= out.highest; ++seq)
    if (!seen.contains(seq)) out.missing.push_back(seq);
  return out;
}

std::int64_t outbox_sequence() {
  std::ifstream in(data_folder() / "outbox" / "seq");
  std::int64_t seq = 0;
  in >> seq;
  return seq;
}

ReceivedTelemetry wait_all_received(const ServiceDouble& service, std::chrono::seconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto received = received_telemetry(service);
    // Both tests are needed: the first finds a lost end, the second a hole. The outbox is read
    // after the double, so a line numbered in between leads to another round, not to a false pass.
    // With nothing numbered yet this returns at once, so the program must have recorded something
    // first.
    if (received.highest >= outbox_sequence() && received.missing.empty()) return received;
    if (std::chrono::steady_clock::now() >= deadline) return received;
    std::this_thread::sleep_for(kPagePoll);
  }
}

}  // namespace kestrova_test
