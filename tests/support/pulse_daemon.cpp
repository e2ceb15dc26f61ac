/*
 * Runs a private PulseAudio daemon inside a fresh temporary folder and runs client programs
 * against it. Construction writes the daemon's script, starts it and repeats a pactl query until
 * it answers; destruction stops it and then removes the folder. Daemon and clients go through the
 * same start step and differ in one flag, which decides whether PULSE_SERVER is set for them. The
 * folder and server string stay fixed for the object's life, so a restart comes back on the same
 * socket, while the process id is -1 whenever no daemon is held.
 */
#include "support/pulse_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

extern char** environ;

namespace kestrova_test {
namespace {

using Clock = std::chrono::steady_clock;

// Limits the daemon's start and also each single client run.
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(25);
// A socket path must fit in sockaddr_un.
constexpr std::size_t kMaxSocketPath = 100;

std::filesystem::path make_folder() {
  auto base = std::filesystem::temp_directory_path();
  // Half the limit leaves room for what follows: a base of 50 characters, 22 for the folder and 7
  // for "/native" make 79, below 100.
  if (base.string().size() > kMaxSocketPath / 2) base = "/tmp";
  std::string pattern = (base / "kestrova-pulse-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void end(pid_t pid) { end_process(pid, kStopTimeout); }

}  // namespace

PulseDaemon::PulseDaemon(const std::vector<std::string>& script) : folder_(make_folder()) {
  server_ = "unix:" + (folder_ / "native").string();
  for (const char* sub : {"runtime", "state", "config"})
    std::filesystem::create_directory(folder_ / sub);
  std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);

  std::ofstream file(folder_ / "daemon.pa");
  // The protocol module is loaded first, at the path that server_ names; the caller's lines follow
  // in their order.
  file << "load-module module-native-protocol-unix socket=" << (folder_ / "native").string()
       << " auth-anonymous=1\n";
  for (const auto& line : script) file << line << "\n";
  // Closing flushes the script to disk before the daemon reads it.
  file.close();
  try {
    launch();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the folder is removed here. The
    // error_code overload keeps a failed removal from replacing the original exception.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

void PulseDaemon::launch() {
  pid_ = start({"pulseaudio", "--system=false", "-n", "-F", (folder_ / "daemon.pa").string(),
                "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1", "--realtime=no",
                "--high-priority=no", "--no-cpu-limit=yes", "--disable-shm=yes",
                "--log-target=stderr", "--log-level=notice"},
               "/dev/null", folder_ / "daemon.log", true);

  const auto deadline = Clock::now() + kStartTimeout;
  // Only an answered query proves that the socket is ready. The deadline is looked at between
  // tries, and a pactl that hangs has its own 20 s limit, so the wait can last longer than
  // kStartTimeout.
  while (run({"pactl", "info"}) != 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has just reaped the daemon, and the system may give its id to another process, so
      // a later stop must not signal it.
      pid_ = -1;
      throw std::runtime_error("pulseaudio ended at start:\n" + log());
    }
    if (Clock::now() >= deadline) {
      stop();
      throw std::runtime_error("pulseaudio did not answer:\n" + log());
    }
    std::this_thread::sleep_for(kPoll);
  }
}

PulseDaemon::~PulseDaemon() {
  // The daemon must be gone before its folder is, since it keeps its log, state and socket there.
  stop();
  // Left set, libpulse would make the cookie (and its folder) again on its next connection.
  const char* cookie = std::getenv("PULSE_COOKIE");
  // The cookie's folder shows whether this process still points at this daemon; settings made for
  // another one stay.
  if (cookie && std::filesystem::path(cookie).parent_path() == folder_) {
    unsetenv("PULSE_COOKIE");
    unsetenv("PULSE_SERVER");
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void PulseDaemon::stop() {
  // With pid_ at -1 end_process does nothing, so the destructor may follow an explicit stop.
  end(pid_);
  pid_ = -1;
}

void PulseDaemon::restart() {
  stop();
  launch();
}

std::vector<std::string> PulseDaemon::environment(bool daemon) const {
  // Keying by name means that the values set below replace inherited ones instead of standing
  // beside them as duplicates.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // The split is at the first '=', so "A=b=c" gives the name A and the value "b=c".
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Neither the daemon nor its clients may find a desktop session, a bus or the user's files.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER", "PULSE_SINK"})
    variables.erase(name);
  // Nothing creates this socket, so a connection to the session bus fails.
  variables["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (folder_ / "no-bus").string();
  variables["HOME"] = folder_.string();
  variables["XDG_CONFIG_HOME"] = (folder_ / "config").string();
  variables["XDG_STATE_HOME"] = (folder_ / "state").string();
  variables["XDG_RUNTIME_DIR"] = (folder_ / "runtime").string();
  variables["PULSE_RUNTIME_PATH"] = (folder_ / "runtime").string();
  variables["PULSE_STATE_PATH"] = (folder_ / "state").string();
  variables["PULSE_COOKIE"] = (folder_ / "cookie").string();
  if (!daemon) variables["PULSE_SERVER"] = server_;
  std::vector<std::string> out;
  for (const auto& [name, value] : variables) out.push_back(name + "=" + value);
  return out;
}

// Both vectors of pointers lead into env and args, which must therefore live until the spawn call
// returns.
pid_t PulseDaemon::start(const std::vector<std::string>& argv, const std::filesystem::path& input,
                         const std::filesystem::path& output, bool daemon) const {
  std::vector<std::string> env = environment(daemon);
  std::vector<char*> env_pointers;
  for (auto& entry : env) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (auto& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  // Appending lets clients that run at the same time share clients.log without overwriting each
  // other, and keeps the daemon's earlier log across a restart.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int error =
      posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (error != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
  return pid;
}

int PulseDaemon::run(const std::vector<std::string>& argv) const {
  const pid_t pid = start(argv, "/dev/null", folder_ / "clients.log", false);
  const int status = wait_for_exit(pid, kStartTimeout);
  // A client that outlasts the limit is ended here, so none is left running against the daemon.
  if (status == -1) end(pid);
  return status;
}

PulseDaemon::Child PulseDaemon::spawn(const std::vector<std::string>& argv,
                                      const std::filesystem::path& input) const {
  return Child(start(argv, input, folder_ / "clients.log", false));
}

// A moved-from Child holds -1, so only the last owner ends the process.
PulseDaemon::Child::~Child() { end(pid_); }

void PulseDaemon::use_in_this_process() const {
  setenv("PULSE_SERVER", server_.c_str(), 1);
  // The destructor recognises this path and then unsets both variables.
  setenv("PULSE_COOKIE", (folder_ / "cookie").c_str(), 1);
}

std::string PulseDaemon::log() const {
  // A log that cannot be opened yields an empty text, so an error message can still be built.
  std::ifstream file(folder_ / "daemon.log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace kestrova_test
