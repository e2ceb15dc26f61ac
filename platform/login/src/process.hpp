// Running programs from an argument vector, never through a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrova_platform::login {

// Runs `argv` (argv[0] found on PATH unless it holds a "/") with standard input and error
// on /dev/null and waits for it. Its standard output when it exited with status 0;
// nullopt when it could not be started or failed.
std::optional<std::string> run_for_output(const std::vector<std::string>& argv);

// Starts `argv` without waiting for it and without leaving a child behind: it inherits the
// standard streams and is adopted by the system once started. False when it could not be
// started.
bool start_detached(const std::vector<std::string>& argv);

}  // namespace kestrova_platform::login
