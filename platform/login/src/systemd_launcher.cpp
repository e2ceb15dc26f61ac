/*
 * Carries out launchctl-style requests by running `systemctl --user` and writing unit files. A
 * request is first matched by verb and argument count, then its domain must name the configured
 * user, and only then does anything run or get written. Loading a definition reads the file, turns
 * it into unit text, moves that into the unit folder, reloads the manager and enables the unit,
 * stopping at the first step that fails. The settings given at construction are the only state, so
 * each answer about a unit comes from the manager at that moment.
 */
#include "kestrova_platform/login/systemd_launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "kestrova_platform/login/agent_unit.hpp"
#include "process.hpp"

namespace kestrova_platform::login {
namespace {

using kestrova_core::login::LoginItemStatus;

constexpr std::string_view kUnitSuffix = ".service";
constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kNoLoginItemService = "The login-item service is not available on this system.";

// Success can come with empty output, so callers test the optional and not the text.
std::optional<std::string> systemctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"systemctl", "--user"});
  return run_for_output(arguments);
}

// "gui/<user>" → the user id; nullopt for any other shape.
std::optional<uid_t> domain_user(std::string_view domain) {
  if (!domain.starts_with("gui/")) return std::nullopt;
  const std::string_view digits = domain.substr(4);
  uid_t user = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), user);
  // The whole rest must be digits that fit uid_t: "gui/1000" gives 1000, while "gui/", "gui/1000x"
  // and an overflowing number give nullopt.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return user;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    // Leaves `got` negative, which the check after closing uses to tell a read error from the end
    // of the file; a partly read definition is never returned.
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (got < 0) return std::nullopt;
  return text;
}

// Replaces the file's content. A write may take only part of the text, so the view shrinks by what
// was accepted and the loop goes on; an error on close also counts as failure, since some file
// systems report a failed write only then.
bool write_text(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = true;
  while (written && !text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    written = put > 0;
    if (written) text.remove_prefix(static_cast<std::size_t>(put));
  }
  return ::close(fd) == 0 && written;
}

// Written beside its place and moved over, so the manager never reads half a unit.
bool write_unit(const std::filesystem::path& path, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return false;
  // The temporary file sits in the same folder, so the rename stays within one file system and
  // replaces an existing unit in one step. If either the write or the rename fails, it is removed
  // again and the old unit stays as it was.
  auto temporary = path;
  temporary += ".tmp";
  if (!write_text(temporary, text) || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// A unit file's state as the manager's disabled list writes it: masked and disabled units
// are disabled, every other state (enabled, static, linked, ...) is not.
std::string_view listed_state(std::string_view unit_file_state) {
  // The prefix also covers "masked-runtime".
  if (unit_file_state == "disabled" || unit_file_state.starts_with("masked")) return "disabled";
  return "enabled";
}

}  // namespace

SystemdSettings systemd_settings() {
  SystemdSettings settings;
  settings.user = ::getuid();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An unset, empty or relative value is passed over in favour of HOME. If neither is absolute the
  // folder stays empty, and bootstrap then refuses to write.
  if (config && config[0] == '/') {
    settings.unit_folder = std::filesystem::path(config) / "systemd" / "user";
  } else if (home && home[0] == '/') {
    settings.unit_folder = std::filesystem::path(home) / ".config" / "systemd" / "user";
  }
  return settings;
}

SystemdLauncher::SystemdLauncher(SystemdSettings settings) : settings_(std::move(settings)) {}

std::optional<std::string> SystemdLauncher::launchctl(const std::vector<std::string>& arguments) {
  // Handled ahead of the other two-argument verbs because its argument is a bare domain such as
  // "gui/1000", which unit_of below would reject for lack of a label.
  if (arguments.size() == 2 && arguments[0] == "print-disabled") {
    if (!own_domain(arguments[1])) return std::nullopt;
    return print_disabled();
  }
  if (arguments.size() == 3 && arguments[0] == "bootstrap") return bootstrap(arguments[1], arguments[2]);
  if (arguments.size() != 2) return std::nullopt;
  const auto unit = unit_of(arguments[1]);
  if (!unit) return std::nullopt;
  const std::string& verb = arguments[0];
  if (verb == "enable") return systemctl({"enable", *unit});
  if (verb == "bootout") return systemctl({"stop", *unit});
  if (verb == "print") {
    // `systemctl show` also exits with 0 for a unit it cannot find and reports
    // "LoadState=not-found", so the text has to be checked and not just the exit status.
    auto shown = systemctl({"show", "--property=LoadState", *unit});
    if (!shown || shown->find("LoadState=loaded") == std::string::npos) return std::nullopt;
    return shown;
  }
  return std::nullopt;
}

std::optional<std::string> SystemdLauncher::bootstrap(const std::string& domain,
                                                      const std::filesystem::path& definition) {
  if (!own_domain(domain) || settings_.unit_folder.empty()) return std::nullopt;
  const auto plist = read_text(definition);
  if (!plist) return std::nullopt;
  const auto unit = read_agent_definition(*plist, definition);
  if (!unit) return std::nullopt;
  const auto text = unit_text(*unit);
  if (!text) return std::nullopt;
  // unit_text has already refused labels that valid_label rejects, so the name holds no slash and
  // the file lands directly in the unit folder.
  const std::string name = unit->label + std::string(kUnitSuffix);
  if (!write_unit(settings_.unit_folder / name, *text)) return std::nullopt;
  // A definition loaded into the user's domain runs at every login, so the unit is enabled
  // along with loading it.
  if (!systemctl({"daemon-reload"})) return std::nullopt;
  return systemctl({"enable", name});
}

// Rewrites the manager's table in the shape of launchctl's list. The line "a.b.service enabled
// enabled" becomes "a.b" => enabled; the third column, the preset, is ignored.
std::optional<std::string> SystemdLauncher::print_disabled() {
  const auto listed = systemctl({"list-unit-files", "--type=service", "--no-legend"});
  if (!listed) return std::nullopt;
  std::string out = "disabled services = {\n";
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // "<unit> <state> [<preset>]"
    const auto name_end = line.find_first_of(kBlanks);
    if (name_end == std::string_view::npos) continue;
    std::string_view name = line.substr(0, name_end);
    std::string_view state = line.substr(name_end);
    // When only blanks follow the name, the search gives npos; the minimum then empties the state,
    // and the line is skipped below.
    state.remove_prefix(std::min(state.size(), state.find_first_not_of(kBlanks)));
    state = state.substr(0, state.find_first_of(kBlanks));
    if (!name.ends_with(kUnitSuffix) || state.empty()) continue;
    name.remove_suffix(kUnitSuffix.size());
    out += fmt::format("\t\"{}\" => {}\n", name, listed_state(state));
  }
  out += "}\n";
  return out;
}

// Splits at the last slash, since a label cannot hold one: "gui/1000/a.b" gives the domain
// "gui/1000" and the unit "a.b.service". In "gui/1000/x/y" the domain part is "gui/1000/x", which
// fails to parse.
std::optional<std::string> SystemdLauncher::unit_of(std::string_view target) const {
  const auto slash = target.rfind('/');
  if (slash == std::string_view::npos || !own_domain(target.substr(0, slash))) return std::nullopt;
  const std::string_view label = target.substr(slash + 1);
  if (!valid_label(label)) return std::nullopt;
  return std::string(label) + std::string(kUnitSuffix);
}

// A domain that does not parse is refused just like another user's.
bool SystemdLauncher::own_domain(std::string_view domain) const {
  const auto user = domain_user(domain);
  return user && *user == settings_.user;
}

std::optional<std::string> SystemdLauncher::manager_unavailable() {
  // Only a running manager knows its own version; without one the call fails at once.
  const auto version = systemctl({"show", "--property=Version"});
  // The result is the reason for being unavailable, so nullopt here means that the manager
  // answered.
  if (version && version->starts_with("Version=")) return std::nullopt;
  return std::string(kNoUserManager);
}

kestrova_core::Result<void> SystemdLauncher::register_login_item(bool) {
  return kestrova_core::fail(std::string(kNoLoginItemService));
}

LoginItemStatus SystemdLauncher::login_item_status() { return LoginItemStatus::not_found; }

std::vector<std::string> SystemdLauncher::kickstart_command(std::string_view target) const {
  // Without a slash, npos + 1 wraps to 0 and the whole target is taken as the label. The command
  // is only built here, not run.
  const std::string_view label = target.substr(target.rfind('/') + 1);
  return {"systemctl", "--user", "start", std::string(label) + std::string(kUnitSuffix)};
}

std::vector<std::string> SystemdLauncher::opener_command(const std::filesystem::path& executable) const {
  return {executable.native()};
}

bool SystemdLauncher::start_detached(const std::vector<std::string>& argv) {
  // The qualifier picks the free function; the bare name would find this member and call itself
  // without end.
  return login::start_detached(argv);
}

}  // namespace kestrova_platform::login
