/*
 * Spawns each program with posix_spawn and records its name and pid in one list, which later
 * serves lookup by name and the shutdown in reverse order. The waiting code polls a caller's
 * condition alongside waitpid, so a program that dies is noticed at once. A failed wait quotes the
 * log that the spawn redirected output into.
 */
#include "support/session_programs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <stdexcept>

#include "support/process.hpp"
#include "support/slowdown.hpp"
#include "support/wait.hpp"

namespace kestrova_test {
namespace {

using namespace std::chrono_literals;

// Bringing a desktop up on a loaded machine without a GPU takes a while, longer beside a
// sanitizer build's test.
constexpr auto kReadyWait = scaled_wait(120s);
constexpr auto kEndGrace = 5s;
constexpr std::size_t kLogTail = 40;

}  // namespace

SessionPrograms::SessionPrograms(std::filesystem::path folder, std::vector<std::string> launcher)
    : folder_(std::move(folder)), launcher_(std::move(launcher)) {
  std::filesystem::create_directories(folder_);
}

SessionPrograms::~SessionPrograms() { end(); }

pid_t SessionPrograms::start(const std::string& name, const std::vector<std::string>& command,
                             const std::vector<std::string>& environment, const std::filesystem::path& input) {
  // The launcher's words come first, so args[0] is the launcher when there is one. posix_spawn
  // does no PATH search on it.
  std::vector<std::string> argv = launcher_;
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<std::string> env = environment;
  const std::filesystem::path log = folder_ / (name + ".log");
  std::vector<char*> args;
  // These pointers refer into argv and env, so neither vector may change before the spawn.
  for (auto& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  std::vector<char*> vars;
  for (auto& variable : env) vars.push_back(variable.data());
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order: standard output must already be the log when standard error is
  // duplicated from it. Sharing one open file keeps the two from overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which end() relies on when it signals the negative
  // pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed) throw std::runtime_error("cannot start " + command[0]);
  started_.push_back({name, pid});
  return pid;
}

void SessionPrograms::wait_ready(const std::string& name, pid_t pid, std::string_view until,
                                 const std::function<bool()>& ready, const std::function<std::string()>& describe) const {
  bool ended = false;
  const bool came_up = wait_until(
      [&] {
        // WNOHANG keeps the poll from blocking, and an ended program stops the wait without asking
        // ready() again.
        if (waitpid(pid, nullptr, WNOHANG) == pid) ended = true;
        return ended || ready();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kReadyWait));
  if (ended || !came_up)
    throw std::runtime_error(name + (ended ? " ended" : " did not come up") + " waiting until " + std::string(until) +
                             (describe ? " (" + describe() + ")" : std::string()) + "; its log ends:\n" +
                             log_tail(name));
}

std::string SessionPrograms::log_tail(std::string_view name) const {
  std::ifstream in(folder_ / (std::string(name) + ".log"));
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (last.size() > kLogTail) last.pop_front();
  }
  std::string out;
  for (const auto& line : last) out += "  " + line + "\n";
  return out;
}

pid_t SessionPrograms::pid_of(std::string_view name) const {
  // With a name started twice, the first one's pid is returned.
  for (const auto& program : started_)
    if (program.name == name) return program.pid;
  return -1;
}

void SessionPrograms::end() {
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    // The whole group: a program's helpers (the panel's plug-in wrappers) go with it.
    kill(-it->pid, SIGTERM);
    // -1 counts as still running after the grace period. SIGKILL cannot be caught, so the blocking
    // waitpid then returns.
    if (wait_for_exit(it->pid, kEndGrace) == -1) {
      kill(-it->pid, SIGKILL);
      waitpid(it->pid, nullptr, 0);
    }
    // Helpers may outlive a leader that left on SIGTERM; this takes what remains of the group.
    kill(-it->pid, SIGKILL);
  }
  // An empty list makes a second call, such as the destructor's, do nothing.
  started_.clear();
}

}  // namespace kestrova_test
