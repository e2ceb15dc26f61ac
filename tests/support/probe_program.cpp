/*
 * Starts the program with a probe file of its own and follows that file to learn what the program
 * does. The constructor passes the file's path in the environment; lines() rereads and filters the
 * file, wait_for() polls it, and wait_line() builds on wait_for(). The destructor ends a process
 * that wait_exit() has not already seen exit.
 */
#include "support/probe_program.hpp"

#include <atomic>
#include <thread>

#include "support/process.hpp"

extern char** environ;

namespace kestrova_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 20ms;
constexpr auto kEndGrace = 5s;

}  // namespace

ProbeProgram::ProbeProgram(const std::filesystem::path& bundle, const std::filesystem::path& folder,
                           const std::vector<std::string>& environment, std::vector<std::string> arguments,
                           std::vector<std::string> launcher) {
  // The counter keeps programs that share a folder apart: probe-1.jsonl, then probe-2.jsonl.
  static std::atomic<int> count{0};
  probe_ = folder / ("probe-" + std::to_string(++count) + ".jsonl");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& extra : environment) env.push_back(extra);
  env.push_back("KESTROVA_PROBE_FILE=" + probe_.string());
  // The launcher's words come first, then the executable and its arguments; without a launcher the
  // executable itself is argv[0].
  std::vector<std::string> argv = std::move(launcher);
  argv.push_back((bundle / "Contents/MacOS/kestrova").string());
  for (auto& a : arguments) argv.push_back(std::move(a));
  pid_ = start_program(argv, env);
}

ProbeProgram::~ProbeProgram() {
  if (pid_ > 0) end_process(pid_, kEndGrace);
}

std::vector<ProbeProgram::Line> ProbeProgram::lines(std::string_view event) const {
  std::vector<Line> found;
  for (const auto& text : read_lines(probe_)) {
    auto line = kestrova_core::json::parse(text);
    // A last line that is only half written does not parse and is skipped; a later read picks it
    // up.
    if (line && line->is_object() && (*line)["event"] == event) found.push_back(std::move(*line));
  }
  return found;
}

std::optional<ProbeProgram::Line> ProbeProgram::wait_line(std::string_view event, std::size_t index,
                                                          std::chrono::seconds wait) const {
  // Relies on wait_for() showing each line once: for index 2, the third line shown matches.
  std::size_t seen = 0;
  return wait_for(event, [&](const Line&) { return seen++ == index; }, wait);
}

std::optional<ProbeProgram::Line> ProbeProgram::wait_for(std::string_view event,
                                                         const std::function<bool(const Line&)>& match,
                                                         std::chrono::seconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t looked_at = 0;
  do {
    // Lines are only ever appended: each is looked at once.
    const auto all = lines(event);
    for (; looked_at < all.size(); ++looked_at)
      if (match(all[looked_at])) return all[looked_at];
    std::this_thread::sleep_for(kPoll);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

int ProbeProgram::wait_exit(std::chrono::seconds wait) {
  const int status = wait_for_exit(pid_, wait);
  // Forgetting the pid keeps the destructor from signalling a number the system may have reused.
  if (status != -1) pid_ = -1;
  return status;
}

}  // namespace kestrova_test
