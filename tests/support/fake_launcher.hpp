// A launch-agent layer for tests: it answers from a script and records every call in order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_core/login/launcher.hpp"

namespace kestrova_test {

class FakeLauncher : public kestrova_core::login::Launcher {
 public:
  // Every call as words: the operation first ("launchctl", "register", "unregister",
  // "status", "start"), then its arguments.
  std::vector<std::vector<std::string>> calls;

  // The answer of each launchctl verb; a verb without an entry fails.
  std::map<std::string, std::optional<std::string>> verbs;
  kestrova_core::login::LoginItemStatus status = kestrova_core::login::LoginItemStatus::not_registered;
  // Why the manager does not answer; none: it answers. Asking is not recorded in `calls`.
  std::optional<std::string> manager_missing;
  // The login-item service's description of a failure; none: registering succeeds.
  std::optional<std::string> register_error;
  // The program words put before the target and the executable in the two commands.
  std::vector<std::string> kickstart_program = {"/bin/launchctl", "kickstart"};
  std::vector<std::string> opener_program = {"/usr/bin/open", "-b", "dalvene.zaviri.kestrova"};
  // Whether the opener names the executable after the program words.
  bool opener_takes_executable = false;
  bool can_start = true;

  // The calls of one operation, without the operation word.
  std::vector<std::vector<std::string>> calls_of(const std::string& operation) const;

  std::optional<std::string> launchctl(const std::vector<std::string>& arguments) override;
  std::optional<std::string> manager_unavailable() override { return manager_missing; }
  kestrova_core::Result<void> register_login_item(bool on) override;
  kestrova_core::login::LoginItemStatus login_item_status() override;
  std::vector<std::string> kickstart_command(std::string_view target) const override;
  std::vector<std::string> opener_command(const std::filesystem::path& executable) const override;
  bool start_detached(const std::vector<std::string>& argv) override;
};

}  // namespace kestrova_test
