// The probe build of the program (Kestrova.app built with the probe), run by the end-to-end
// tests, and the JSON lines its probe writes (shell/include/kestrova_shell/probe.hpp lists
// them).
//
//   kestrova_test::ProbeProgram program(bundle, folder.path(), {"KESTROVA_PROBE_SERVICE_URL=..."});
//   auto page = program.wait_line("page", 0, 180s);
//   auto loaded = program.wait_for("child-load", [](const Value& l) { return l["stage"] == "finished"; }, 60s);
//
// The process gets this process's environment plus `environment` and KESTROVA_PROBE_FILE; it
// is ended (SIGTERM, then SIGKILL) with the object unless it has exited. A `launcher` (a program
// that runs the rest of its command line, such as setpriv) starts it as another user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_core/json.hpp"

namespace kestrova_test {

class ProbeProgram {
 public:
  using Line = kestrova_core::json::Value;

  // Starts `bundle`'s executable; its probe file goes into `folder`.
  ProbeProgram(const std::filesystem::path& bundle, const std::filesystem::path& folder,
               const std::vector<std::string>& environment, std::vector<std::string> arguments = {},
               std::vector<std::string> launcher = {});
  ~ProbeProgram();
  ProbeProgram(const ProbeProgram&) = delete;
  ProbeProgram& operator=(const ProbeProgram&) = delete;

  // -1 when it could not be started.
  pid_t pid() const { return pid_; }
  // The probe's file, for a failing test to show.
  const std::filesystem::path& file() const { return probe_; }
  // The lines of `event` written so far, in order.
  std::vector<Line> lines(std::string_view event) const;
  // Waits for the `index`-th line of `event` (counting from 0).
  std::optional<Line> wait_line(std::string_view event, std::size_t index, std::chrono::seconds wait) const;
  // Waits for the first line of `event` that `match` accepts.
  std::optional<Line> wait_for(std::string_view event, const std::function<bool(const Line&)>& match,
                               std::chrono::seconds wait) const;
  // Waits for the process to end: its exit status, -1 when it did not end in time.
  int wait_exit(std::chrono::seconds wait);

 private:
  std::filesystem::path probe_;
  pid_t pid_ = -1;
};

}  // namespace kestrova_test
