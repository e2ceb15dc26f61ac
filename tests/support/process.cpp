/*
 * Starts child processes with posix_spawn, waits for them or ends them, and prepares what they
 * need: scripts, environments and captured output. The blocking runs and the background start
 * share one spawn helper; a process started in the background is later collected by polling
 * waitpid, and ending one builds on that same polling wait. The exception is the unprivileged run,
 * which forks without an exec so that a C++ callable can run in the child and send its text back
 * through a pipe.
 */
#include "support/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrova_test {
namespace {

// The pointers lead into the strings of words, so words must outlive the result and stay unchanged
// while it is used. The closing null is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void write_script(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream closes at the end of this statement. Were it still open for writing,
  // running the script could fail with "text file busy".
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

namespace {

// posix_spawn wants mutable char pointers, hence the local copies. It does no PATH search, and
// argv must hold at least one word, since word_pointers[0] is the program.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const posix_spawn_file_actions_t* actions) {
  auto words = argv;
  auto variables = environment;
  auto word_pointers = pointers(words);
  auto variable_pointers = pointers(variables);
  pid_t pid = 0;
  if (posix_spawn(&pid, word_pointers[0], actions, nullptr, word_pointers.data(), variable_pointers.data()) != 0)
    return -1;
  return pid;
}

int spawn_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   const posix_spawn_file_actions_t* actions) {
  const pid_t pid = spawn(argv, environment, actions);
  if (pid < 0) return -1;
  int status = 0;
  // A child ended by a signal gives -1 here, while wait_for_exit reports 128 plus the signal.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  return spawn_and_wait(argv, environment, nullptr);
}

int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The order matters: standard output already leads to the file, so standard error joins it with
  // a shared offset. Done the other way round, errors would go to the parent's standard output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int status = spawn_and_wait(argv, environment, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  return spawn(argv, environment, nullptr);
}

std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> out;
  // Whole names are compared, so a change "PATH=/x" replaces PATH but leaves PATH_EXTRA alone. An
  // entry without '=' counts as a name in full.
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const bool changed = std::any_of(changes.begin(), changes.end(),
                                     [&](const std::string& change) { return name_of(change) == name_of(text); });
    if (!changed) out.push_back(text);
  }
  out.insert(out.end(), changes.begin(), changes.end());
  return out;
}

// Polls because waitpid has no time limit of its own. The child is checked before the deadline, so
// even a zero limit collects one that has already ended.
int wait_for_exit(pid_t pid, std::chrono::steady_clock::duration limit) {
  constexpr auto kPoll = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // Without WUNTRACED, waitpid reports ended children only, so one that did not exit was killed:
    // SIGKILL (9) gives 137.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(kPoll);
  }
}

void end_process(pid_t pid, std::chrono::steady_clock::duration grace) {
  // kill treats 0 and negative ids as process groups, so -1 from a failed start must not get that
  // far.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // A child that dies of SIGTERM yields 143, not -1, so SIGKILL follows only when no end was seen.
  if (wait_for_exit(pid, grace) == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

std::string run_unprivileged(const std::function<std::string()>& body) {
  constexpr int kCannotDrop = 70;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(pipe_fds[0]);
    // Groups go first, then gid, then uid: once the uid is no longer root, the process may not
    // change the others. Setting the real, effective and saved ids together leaves no way back.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
                           setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0))
      _exit(kCannotDrop);
    const std::string text = body();
    // A pipe write may take only part of the text, so the loop goes on from what was accepted.
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t done = write(pipe_fds[1], text.data() + at, text.size() - at);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) _exit(1);
      at += std::size_t(done);
    }
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  // While the parent holds a write end, read would never report the end of the data.
  close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  // The pipe is drained before waitpid: with a text larger than the pipe holds, the child would
  // block in write while the parent waited for it.
  while (true) {
    const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, std::size_t(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The message carries the raw wait status, so exit code 70 appears as 17920 (70 * 256).
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the unprivileged child failed with status " + std::to_string(status));
  return text;
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  // A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kestrova_test
