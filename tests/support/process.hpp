// Running small programs from tests: scripts that stand in for system tools, and a way to
// run a program to its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_test {

// Writes `text` to `path` and makes it executable.
void write_script(const std::filesystem::path& path, std::string_view text);

// Runs `argv` (argv[0] a path) with exactly `environment` ("NAME=value" entries) and waits
// for it. Its exit status; -1 when it could not be started or did not exit normally.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
// The same, with the program's standard output and error written to `output` (created or
// truncated).
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                const std::filesystem::path& output);

// Starts `argv` (argv[0] a path) with exactly `environment` and returns at once: its process
// id, -1 when it could not be started.
pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

// This process's environment with `changes` ("NAME=value") put in: a name already there takes
// the new value, a new name is added.
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

// Waits up to `limit` for child `pid` to end and reaps it: its exit status (128 + the signal
// when a signal ended it), or -1 when it did not end in time or is not a child.
int wait_for_exit(pid_t pid, std::chrono::steady_clock::duration limit);

// Ends child `pid`: SIGTERM, then SIGKILL when it has not ended within `grace`; reaps it.
void end_process(pid_t pid, std::chrono::steady_clock::duration grace);

// The user and group that `run_unprivileged` drops to when the tests run as root.
inline constexpr unsigned kUnprivilegedId = 65534;

// Runs `body` in a forked child as a user that permission bits apply to: uid and gid 65534 with
// no supplementary groups when the tests run as root (as CI does), the same user otherwise.
// Answers the text `body` returned; throws when the child could not drop its privileges or did
// not end normally. Call it while this process runs no other thread.
std::string run_unprivileged(const std::function<std::string()>& body);

// The lines of a text file (empty when it does not exist).
std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace kestrova_test
