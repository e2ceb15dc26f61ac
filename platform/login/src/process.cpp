/*
 * Starts programs with fork and exec, either collecting their output or letting them go. Both ways
 * prepare the argument pointers before forking and use a close-on-exec pipe: one carries the
 * program's output, the other tells the parent whether exec worked.
 */
#include "process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova_platform::login {
namespace {

// Pointers for exec, built before forking: the child may only call async-signal-safe
// functions.
std::vector<char*> exec_words(std::vector<std::string>& words) {
  // The result points into `words`, which must stay alive and unchanged until exec; the null
  // pointer marks the end of the list.
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

bool wait_for_success(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child ended by a signal counts as failed, as does any non-zero status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void close_pair(const int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

// The exit status a child reports when exec failed, like a shell's "command not found".
constexpr int kExecFailed = 127;

}  // namespace

std::optional<std::string> run_for_output(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  auto words = argv;
  auto pointers = exec_words(words);
  int output[2];
  // Close-on-exec keeps the original descriptors out of the program; the copies dup2 makes lack
  // the flag and stay open as its standard streams.
  if (::pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
  const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_device < 0) {
    close_pair(output);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(null_device, STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(null_device, STDERR_FILENO);
    ::execvp(pointers[0], pointers.data());
    ::_exit(kExecFailed);
  }
  ::close(null_device);
  ::close(output[1]);
  if (pid < 0) {
    ::close(output[0]);
    return std::nullopt;
  }
  // Reading comes before waiting: a program that fills the pipe blocks until someone reads, so
  // waiting first could hang both sides.
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(output[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(output[0]);
  if (!wait_for_success(pid)) return std::nullopt;
  return text;
}

bool start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  auto words = argv;
  auto pointers = exec_words(words);
  // The grandchild writes errno here when exec fails; a successful exec closes it unread.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The second fork lets the middle process exit at once, which orphans the grandchild, so this
    // process never has to reap it.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execvp(pointers[0], pointers.data());
      const int error = errno;
      [[maybe_unused]] auto ignored = ::write(report[1], &error, sizeof error);
      ::_exit(kExecFailed);
    }
    // A failed second fork reports through the same pipe, otherwise the parent would take the
    // silence for success.
    if (grandchild < 0) {
      const int error = errno;
      [[maybe_unused]] auto ignored = ::write(report[1], &error, sizeof error);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return false;
  }
  // Only reaps the middle process; its status says nothing about exec, so the result is dropped.
  wait_for_success(pid);
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // Zero bytes mean the pipe closed on a successful exec; an error number or a failed read means
  // the start failed.
  return got == 0;
}

}  // namespace kestrova_platform::login
