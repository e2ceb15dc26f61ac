// The launch-agent layer on Linux: a systemd user unit driven with `systemctl --user`.
//
// The manager's verbs map onto the user's service manager: "bootstrap" writes the unit
// from the agent definition, reloads the manager and enables the unit; "enable" enables it;
// "bootout" stops it; "print" succeeds while the unit is loaded; "print-disabled" lists the
// user's service units as enabled or disabled. The hand-over starts the unit with
// `systemctl --user start`, and the opener starts this executable again, which the running
// copy receives as a second launch. systemctl always runs from an argument vector, never
// through a shell; without a reachable user manager every verb fails, and switching launch
// at login on is refused before anything is written (`manager_unavailable`). There is no
// login-item service on Linux: it reports the agent as not found and refuses to register.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "kestrova_core/login/launcher.hpp"

namespace kestrova_platform::login {

// Why launch at login cannot be switched on without a user service manager.
inline constexpr std::string_view kNoUserManager =
    "Launch at login needs the user's service manager (systemd --user), and none answers.";

struct SystemdSettings {
  // Where the user's units are written; empty without a home folder.
  std::filesystem::path unit_folder;
  // The user whose manager is driven; a domain of another user fails.
  uid_t user = 0;
};

// This process's settings: $XDG_CONFIG_HOME/systemd/user (else $HOME/.config/systemd/user)
// and the real user id.
SystemdSettings systemd_settings();

class SystemdLauncher final : public kestrova_core::login::Launcher {
 public:
  explicit SystemdLauncher(SystemdSettings settings);

  std::optional<std::string> launchctl(const std::vector<std::string>& arguments) override;
  std::optional<std::string> manager_unavailable() override;
  kestrova_core::Result<void> register_login_item(bool on) override;
  kestrova_core::login::LoginItemStatus login_item_status() override;
  std::vector<std::string> kickstart_command(std::string_view target) const override;
  std::vector<std::string> opener_command(const std::filesystem::path& executable) const override;
  bool start_detached(const std::vector<std::string>& argv) override;

 private:
  std::optional<std::string> bootstrap(const std::string& domain, const std::filesystem::path& definition);
  std::optional<std::string> print_disabled();
  // The unit of a job target "gui/<user>/<label>"; nullopt for another user or a bad label.
  std::optional<std::string> unit_of(std::string_view target) const;
  bool own_domain(std::string_view domain) const;

  SystemdSettings settings_;
};

}  // namespace kestrova_platform::login
