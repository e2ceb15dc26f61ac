// A private PulseAudio daemon for tests and benchmarks.
//
// The daemon runs in user mode (also as root) with its own runtime, state and home folders
// under a fresh temporary folder, no system instance, no D-Bus and no realtime scheduling; it
// listens on its own socket, never exits while idle, and runs the given script lines (module
// loads, default sink) after its native protocol module. Clients started through `run` and
// `spawn`, and this process's libpulse after `use_in_this_process`, talk to it alone and keep
// their files in the same folder. The daemon is stopped and the folder removed when the object
// goes away.
//
// Uses no test framework, so benchmarks can link it too.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrova_test {

class PulseDaemon {
 public:
  // Starts the daemon and waits until it answers. Throws std::runtime_error, with the daemon's
  // log, when it does not come up.
  explicit PulseDaemon(const std::vector<std::string>& script);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // The libpulse server string of the daemon's socket.
  const std::string& server() const { return server_; }

  // Runs a client program (pactl, pacat, …) against the daemon and answers its exit status.
  int run(const std::vector<std::string>& argv) const;

  // A client program running against the daemon; it is killed when the object goes away.
  class Child {
   public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child();
    Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

   private:
    pid_t pid_;
  };
  // Starts a client program with its standard input read from `input`.
  Child spawn(const std::vector<std::string>& argv, const std::filesystem::path& input) const;

  // Points this process's libpulse at the daemon (server and cookie) until the daemon goes away.
  // Call before threads start.
  void use_in_this_process() const;

  // Stops the daemon now.
  void stop();
  // Starts the daemon again on the same socket, after `stop`.
  void restart();

 private:
  std::vector<std::string> environment(bool daemon) const;
  pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& input,
              const std::filesystem::path& output, bool daemon) const;
  void launch();
  std::string log() const;

  std::filesystem::path folder_;
  std::string server_;
  pid_t pid_ = -1;
};

}  // namespace kestrova_test
