// Launch at login and the hand-over of a launch to the login agent.
//
// The application starts at login as a user agent of the system's launch-agent manager. This
// module switches that on and off (`set`), tells whether it is on (`enabled`), tells whether
// this process is the agent's copy (`under_launchd`), and, when the user starts the
// application by hand while the agent is set up, hands the launch over so that exactly one
// copy runs and it runs under the manager's care (`hand_over`). Sandboxed builds use the
// login-item service instead of a definition file.
//
// Everything the module reads of the process (environment, arguments, executable, clock)
// and asks of the system (the `Launcher`) comes through a `Host`. The process installs its
// host once at start-up; tests pass their own:
//
//   login::install(login::process_host(std::make_shared<SystemdLauncher>(...), argc, argv));
//   if (login::hand_over()) return;  // the agent's copy takes over
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_core/error.hpp"
#include "kestrova_core/login/launcher.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_core::login {

// A hand-over marker younger than this many whole seconds stops another hand-over.
inline constexpr std::int64_t kHandOverPauseSeconds = 30;

// The root of the error `set(true)` answers when the launch-agent manager does not answer:
// nothing was written. Its text is the launcher's.
class ManagerUnavailable final : public ErrorRoot {
 public:
  explicit ManagerUnavailable(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// What the module reads of the process and asks of the system.
struct Host {
  std::shared_ptr<Launcher> launcher;
  // An environment variable's bytes; nullopt when it is not set.
  std::function<std::optional<std::string>(const std::string& name)> env;
  // The command-line arguments after the program name.
  std::vector<std::string> arguments;
  // The running executable's path.
  std::function<Result<std::filesystem::path>()> executable;
  // The wall clock.
  std::function<TimeStamp()> now;
};

// This process's host: its environment, `argv` without the program name, the executable
// the kernel reports and the wall clock, over `launcher`.
Host process_host(std::shared_ptr<Launcher> launcher, int argc, const char* const* argv);

// Installs the process's host. Call once at start-up, before anything below; later calls
// are ignored and answer false.
bool install(Host host);

// The installed host; stops the process when none is installed.
const Host& installed_host();

// True when this process is the agent's copy: `XPC_SERVICE_NAME` holds exactly the agent
// label.
bool under_launchd(const Host& host = installed_host());

// Switches launch at login on or off. Errors are the texts a user can be shown: "No home
// folder.", "Kestrova is not running from an app bundle.", the launcher's reason why its
// manager does not answer (a `ManagerUnavailable` root; nothing is written then), the
// login-item service's description, or the system's text and number for a failed file
// operation ("Permission denied (os error 13)").
Result<void> set(bool on, const Host& host = installed_host());

// Whether launch at login is on. Leans towards true when the definition file exists but
// the manager cannot be asked.
bool enabled(const Host& host = installed_host());

// Starts the hand-over of this launch to the agent when it should happen. True when it was
// started: the caller must then end the process at once with status 0. Never fails; false
// means "start normally".
bool hand_over(const Host& host = installed_host());

// $HOME/Library/LaunchAgents/<label>.plist; nullopt without a home folder.
std::optional<std::filesystem::path> plist_path(const Host& host = installed_host());

// The manager's domain of the user: "gui/" and the owner of the home folder; nullopt
// without a home folder or when its owner cannot be read.
std::optional<std::string> gui_domain(const Host& host = installed_host());

// Runs a verb of the launch-agent manager and waits for it: its standard output (invalid
// UTF-8 replaced) when it succeeded, nullopt otherwise.
std::optional<std::string> launchctl(const std::vector<std::string>& arguments,
                                     const Host& host = installed_host());

}  // namespace kestrova_core::login
