// What launch at login asks of the operating system, behind one interface.
//
// The login logic (login.hpp) decides when to switch the launch agent on or off, whether it
// is on and whether to hand a launch over to it; a `Launcher` carries out the system side:
// the launch-agent manager's control verbs, the login-item service of sandboxed builds, the
// commands that start the agent and bring the application forward, and starting the
// detached hand-over command. The Linux backend lives in platform/login; tests use a fake
// that records every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_core/error.hpp"

namespace kestrova_core::login {

// The login-item service's view of the agent.
enum class LoginItemStatus : int { not_registered = 0, enabled = 1, requires_approval = 2, not_found = 3 };

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Runs one verb of the launch-agent manager ("enable" target, "bootstrap" domain
  // definition-path, "bootout" target, "print" target, "print-disabled" domain) and waits
  // for it. Answers its standard output when it succeeded, nullopt when it could not be
  // started or failed; an unknown verb fails.
  virtual std::optional<std::string> launchctl(const std::vector<std::string>& arguments) = 0;

  // Why the launch-agent manager cannot take the agent now, in words a user can be shown;
  // nullopt when it answers. Asked before anything is written for switching on.
  virtual std::optional<std::string> manager_unavailable() = 0;

  // Registers (on) or unregisters the agent with the login-item service; a failure carries
  // the service's description of it.
  virtual Result<void> register_login_item(bool on) = 0;
  // The login-item service's status of the agent.
  virtual LoginItemStatus login_item_status() = 0;

  // The command words that ask the manager to start the loaded agent `target` now.
  virtual std::vector<std::string> kickstart_command(std::string_view target) const = 0;
  // The command words that bring the running application forward once the agent's copy
  // runs; `executable` is this program's executable.
  virtual std::vector<std::string> opener_command(const std::filesystem::path& executable) const = 0;

  // Starts `argv` (argv[0] is the program) without waiting for it; it inherits the standard
  // streams. False when it could not be started.
  virtual bool start_detached(const std::vector<std::string>& argv) = 0;
};

}  // namespace kestrova_core::login
