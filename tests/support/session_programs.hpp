// The programs of a desktop session that a test brings up: each started in a process group of
// its own with its messages in <folder>/<name>.log, waited for until it is ready, and ended
// with its group when the session goes, the last started first. A launcher (setpriv) runs them
// as another user.
//
//   kestrova_test::SessionPrograms programs(logs);
//   const pid_t panel = programs.start("xfce4-panel", {"/usr/bin/xfce4-panel"}, environment);
//   programs.wait_ready("xfce4-panel", panel, "its tray is on the bus", [&] { return ...; });
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_test {

class SessionPrograms {
 public:
  explicit SessionPrograms(std::filesystem::path folder, std::vector<std::string> launcher = {});
  ~SessionPrograms();
  SessionPrograms(const SessionPrograms&) = delete;
  SessionPrograms& operator=(const SessionPrograms&) = delete;

  // Starts `command` (argv[0] an absolute path) with exactly `environment`, its standard input
  // from `input` (nothing without one); throws when it cannot.
  pid_t start(const std::string& name, const std::vector<std::string>& command,
              const std::vector<std::string>& environment, const std::filesystem::path& input = {});
  // Waits for `ready` (`until` says what it waits for); throws with the program's log when it
  // ends first or the bound passes, after `describe` (a picture of the screen: its path).
  void wait_ready(const std::string& name, pid_t pid, std::string_view until, const std::function<bool()>& ready,
                  const std::function<std::string()>& describe = {}) const;
  // The last lines of the log of program `name`.
  std::string log_tail(std::string_view name) const;
  // The process of program `name`; -1 when there is none.
  pid_t pid_of(std::string_view name) const;
  // Ends every program, the last started first.
  void end();

 private:
  struct Started {
    std::string name;
    pid_t pid;
  };
  std::filesystem::path folder_;
  std::vector<std::string> launcher_;
  std::vector<Started> started_;
};

}  // namespace kestrova_test
