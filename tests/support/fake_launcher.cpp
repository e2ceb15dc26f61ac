/*
 * Calls that run something or touch the login item are appended to one list before their answer is
 * chosen, so failed calls are recorded too and the order across operations is kept. The answers
 * come from fields the test sets, and a successful registration changes the status that later
 * queries return. The two command builders only assemble words and record nothing.
 */
#include "support/fake_launcher.hpp"

namespace kestrova_test {

std::vector<std::vector<std::string>> FakeLauncher::calls_of(const std::string& operation) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& call : calls) {
    // The operation word is dropped from the copy: {"launchctl", "print", "x"} comes out as
    // {"print", "x"}, while {"status"} becomes an empty entry that still counts as a call.
    if (!call.empty() && call.front() == operation) out.emplace_back(call.begin() + 1, call.end());
  }
  return out;
}

std::optional<std::string> FakeLauncher::launchctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> call = {"launchctl"};
  call.insert(call.end(), arguments.begin(), arguments.end());
  calls.push_back(std::move(call));
  if (arguments.empty()) return std::nullopt;
  const auto answer = verbs.find(arguments.front());
  if (answer == verbs.end()) return std::nullopt;
  return answer->second;
}

kestrova_core::Result<void> FakeLauncher::register_login_item(bool on) {
  calls.push_back({on ? "register" : "unregister"});
  // A scripted error returns before status is changed.
  if (register_error) return kestrova_core::fail(*register_error);
  status = on ? kestrova_core::login::LoginItemStatus::enabled
              : kestrova_core::login::LoginItemStatus::not_registered;
  return {};
}

kestrova_core::login::LoginItemStatus FakeLauncher::login_item_status() {
  calls.push_back({"status"});
  return status;
}

std::vector<std::string> FakeLauncher::kickstart_command(std::string_view target) const {
  auto words = kickstart_program;
  words.emplace_back(target);
  return words;
}

std::vector<std::string> FakeLauncher::opener_command(const std::filesystem::path& executable) const {
  auto words = opener_program;
  if (opener_takes_executable) words.push_back(executable.native());
  return words;
}

bool FakeLauncher::start_detached(const std::vector<std::string>& argv) {
  std::vector<std::string> call = {"start"};
  call.insert(call.end(), argv.begin(), argv.end());
  calls.push_back(std::move(call));
  return can_start;
}

}  // namespace kestrova_test
