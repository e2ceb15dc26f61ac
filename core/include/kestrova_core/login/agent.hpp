// The launch agent's texts: its label, its definition file, the rule that tells whether the
// executable sits in an application bundle, the reading of the manager's disabled list and
// the shell command that hands a launch over to the agent.
//
// Everything here is a pure function of its inputs; login.hpp puts them to work.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_core::login {

// The agent's label: the bundle identifier followed by ".login".
inline constexpr std::string_view kAgentLabel = "dalvene.zaviri.kestrova.login";

// After a failed exit the manager waits this long before it starts the agent again.
inline constexpr int kRestartPauseSeconds = 5;

// The argument the agent starts the executable with.
inline constexpr std::string_view kHiddenArgument = "--hidden";
// The argument that stops a launch from being handed over.
inline constexpr std::string_view kNoHandOverArgument = "--no-handover";

// Whether `executable` or one of the folders above it is an application bundle: a name with
// at least one character before its last dot and exactly "app" after it ("Kestrova.app" yes;
// ".app", "..", "app", "x.App" no). The path is taken as written, without resolving "..".
bool in_app_bundle(const std::filesystem::path& executable);

// The agent definition: an XML property list that starts `executable` with "--hidden",
// runs it at load and restarts it after an unsuccessful exit, at most once every five
// seconds. The path is written as text with invalid UTF-8 replaced and "&", "<", ">"
// escaped.
std::string agent_definition(const std::filesystem::path& executable);

// Reads the manager's list of disabled jobs: true when a line names the agent as "disabled"
// or "true". Other values for the agent, other jobs and unreadable lines are skipped.
bool disabled_in(std::string_view print_disabled_output);

// `text` in single quotes for a POSIX shell; every "'" inside is written as '\''.
std::string shell_quote(std::string_view text);

// The detached hand-over command: wait a second, start the agent with `kickstart`, then,
// when `opener` is not empty, wait another second and run it; when any of that fails, start
// `executable` with "--no-handover". Every word is quoted, so no path is ever interpreted
// by the shell.
std::string hand_over_command(const std::vector<std::string>& kickstart,
                              const std::vector<std::string>& opener,
                              const std::filesystem::path& executable);

}  // namespace kestrova_core::login
