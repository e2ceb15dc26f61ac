/*
 * Spawns the peer with its standard output on a pipe, reads until a newline and keeps the number
 * found there as the port. The constructor looks after the child until it returns; from then on
 * the destructor does.
 */
#include "support/script_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace kestrova_test {

namespace {
constexpr int kStartWaitMs = 60'000;
}  // namespace

ScriptPeer::ScriptPeer(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Ends on a newline, a quiet 60 seconds or end of output; the last needs the parent's write end
  // closed above.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, kStartWaitMs) > 0) {
    char chunk[64];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    line.append(chunk, std::size_t(n));
  }
  ::close(out[0]);
  try {
    port_ = std::uint16_t(std::stoul(line));
  } catch (const std::exception&) {
    port_ = 0;
  }
  // A throwing constructor gets no destructor call, so the child is killed and reaped here.
  if (port_ == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error(argv[0] + " reported no port");
  }
}

ScriptPeer::~ScriptPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace kestrova_test
