#include "kestrova_core/login/login.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "kestrova_core/login/agent.hpp"
#include "kestrova_core/os/bundle.hpp"
#include "kestrova_core/panic.hpp"
#include "kestrova_core/vault/write.hpp"
#include "utf8.hpp"

namespace kestrova_core::login {
namespace {

constexpr const char* kHomeVariable = "HOME";
constexpr const char* kServiceNameVariable = "XPC_SERVICE_NAME";
constexpr const char* kSandboxVariable = "APP_SANDBOX_CONTAINER_ID";

constexpr std::string_view kNoHome = "No home folder.";
constexpr std::string_view kNoBundle = "Kestrova is not running from an app bundle.";

constexpr const char* kShell = "/bin/sh";

std::atomic<Host*> g_host{nullptr};

// The system's text of an error with its number, as every file error of the program reads.
std::string system_text(int error) { return vault::system_error_text(error); }

bool sandboxed(const Host& host) { return host.env(kSandboxVariable).has_value(); }

bool has_argument(const Host& host, std::string_view wanted) {
  for (const auto& argument : host.arguments) {
    if (argument == wanted) return true;
  }
  return false;
}

// An empty or relative HOME would put the definition below whatever folder the process
// happens to run in, so only an absolute one counts as a home folder.
std::optional<std::filesystem::path> home_folder(const Host& host) {
  auto home = host.env(kHomeVariable);
  if (!home || !home->starts_with('/')) return std::nullopt;
  return std::filesystem::path(*home);
}

std::string job_target(const std::string& domain) { return domain + "/" + std::string(kAgentLabel); }

std::filesystem::path sibling(std::filesystem::path plist, std::string_view extension) {
  return plist.replace_extension(extension);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(system_text(errno));
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      const int error = errno;
      ::close(fd);
      return fail(system_text(error));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) return fail(system_text(errno));
  return {};
}

// Writes the definition next to its place and moves it over, so the manager never reads a
// half-written file.
Result<void> write_definition(const std::filesystem::path& plist, std::string_view text) {
  std::error_code error;
  std::filesystem::create_directories(plist.parent_path(), error);
  if (error) return fail(system_text(error.value()));
  const auto temporary = sibling(plist, "plist.tmp");
  if (auto written = write_file(temporary, text); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), plist.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(temporary.c_str());
    return fail(system_text(rename_error));
  }
  return {};
}

// The marker's time is the clock's, so a marker is compared with the same clock that wrote it.
void write_marker(const std::filesystem::path& marker, TimeStamp now) {
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(now.seconds), now.nanos}};
  ::futimens(fd, times);
  ::close(fd);
}

// A marker counts as recent when it was modified less than the pause in whole seconds
// before `now`; a modification time after `now` does not count.
bool recent_marker(const std::filesystem::path& marker, TimeStamp now) {
  struct stat info {};
  if (::stat(marker.c_str(), &info) != 0) return false;
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(now.seconds, static_cast<std::int64_t>(info.st_mtim.tv_sec), &seconds)) {
    return false;
  }
  if (now.nanos < info.st_mtim.tv_nsec) --seconds;  // borrow a second for the nanoseconds
  return seconds >= 0 && seconds < kHandOverPauseSeconds;
}

Result<void> set_definition(bool on, const Host& host) {
  const auto plist = plist_path(host);
  if (!plist) return fail(std::string(kNoHome));
  if (!on) {
    if (::unlink(plist->c_str()) != 0 && errno != ENOENT) return fail(system_text(errno));
    return {};
  }
  auto executable = host.executable();
  if (!executable) return std::unexpected(std::move(executable).error());
  if (!in_app_bundle(*executable)) return fail(std::string(kNoBundle));
  // Without a manager the definition could never be loaded: write nothing at all.
  if (auto why = host.launcher->manager_unavailable()) {
    return std::unexpected(Error(std::make_shared<ManagerUnavailable>(std::move(*why))));
  }
  if (auto written = write_definition(*plist, agent_definition(*executable)); !written) return written;
  if (const auto domain = gui_domain(host)) {
    // Both outcomes are ignored: bootstrap fails harmlessly when the job is already loaded.
    launchctl({"enable", job_target(*domain)}, host);
    launchctl({"bootstrap", *domain, plist->native()}, host);
  }
  return {};
}

}  // namespace

Host process_host(std::shared_ptr<Launcher> launcher, int argc, const char* const* argv) {
  Host host;
  host.launcher = std::move(launcher);
  host.env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  for (int i = 1; i < argc; ++i) host.arguments.emplace_back(argv[i]);
  host.executable = os::executable_path;
  host.now = wall_now;
  return host;
}

bool install(Host host) {
  auto* installed = new Host(std::move(host));
  Host* expected = nullptr;
  if (g_host.compare_exchange_strong(expected, installed)) return true;
  delete installed;
  return false;
}

const Host& installed_host() {
  const Host* host = g_host.load();
  if (!host) panic("login::installed_host used before login::install");
  return *host;
}

bool under_launchd(const Host& host) { return host.env(kServiceNameVariable) == kAgentLabel; }

std::optional<std::filesystem::path> plist_path(const Host& host) {
  const auto home = home_folder(host);
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents" / (std::string(kAgentLabel) + ".plist");
}

std::optional<std::string> gui_domain(const Host& host) {
  const auto home = home_folder(host);
  if (!home) return std::nullopt;
  struct stat info {};
  if (::stat(home->c_str(), &info) != 0) return std::nullopt;
  return "gui/" + std::to_string(info.st_uid);
}

std::optional<std::string> launchctl(const std::vector<std::string>& arguments, const Host& host) {
  auto output = host.launcher->launchctl(arguments);
  if (!output) return std::nullopt;
  return detail::replace_invalid_utf8(*output);
}

Result<void> set(bool on, const Host& host) {
  if (!sandboxed(host)) return set_definition(on, host);
  if (on == enabled(host)) return {};
  return host.launcher->register_login_item(on);
}

bool enabled(const Host& host) {
  if (sandboxed(host)) return host.launcher->login_item_status() == LoginItemStatus::enabled;
  const auto plist = plist_path(host);
  if (!plist) return false;
  std::error_code error;
  if (!std::filesystem::is_regular_file(*plist, error)) return false;
  const auto domain = gui_domain(host);
  if (!domain) return true;
  const auto disabled_list = launchctl({"print-disabled", *domain}, host);
  if (!disabled_list) return true;
  return !disabled_in(*disabled_list);
}

bool hand_over(const Host& host) {
  if (under_launchd(host) || sandboxed(host) || has_argument(host, kNoHandOverArgument)) return false;
  if (!enabled(host)) return false;
  const auto domain = gui_domain(host);
  const auto plist = plist_path(host);
  const auto executable = host.executable();
  if (!domain || !plist || !executable) return false;
  const auto marker = sibling(*plist, "handover");
  const TimeStamp now = host.now();
  if (recent_marker(marker, now)) return false;

  // Written before anything can fail, so a failed hand-over is not tried again at once.
  write_marker(marker, now);
  const std::string target = job_target(*domain);
  const auto definition = vault::read_file(*plist);
  if (!definition || definition->find("KeepAlive") == std::string::npos) {
    // A definition from an older version: write the current one and unload the old job.
    if (!set(true, host)) return false;
    launchctl({"bootout", target}, host);
  }
  if (!launchctl({"print", target}, host) && !launchctl({"bootstrap", *domain, plist->native()}, host)) {
    return false;
  }
  const auto opener = has_argument(host, kHiddenArgument) ? std::vector<std::string>{}
                                                          : host.launcher->opener_command(*executable);
  const auto command = hand_over_command(host.launcher->kickstart_command(target), opener, *executable);
  return host.launcher->start_detached({kShell, "-c", command});
}

}  // namespace kestrova_core::login
