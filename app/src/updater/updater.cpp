/*
 * Runs the update checks on a detached thread and carries out what they find. start installs the
 * Host once and launches check_loop, which calls run at intervals; run admits one check at a time
 * through BUSY, and check finds, installs and restarts. PENDING records that an update waits for
 * an administrator, and check calls host.emit only when it changes that flag. start has to come
 * before installed_host, which panics otherwise.
 */
#include "kestrova_app/updater/updater.hpp"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "kestrova_app/updater/install.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/panic.hpp"

namespace kestrova_app::updater {
namespace {

namespace fs = std::filesystem;
using kestrova_core::fail;
using kestrova_core::Result;

constexpr std::string_view kTarget = "kestrova_app::updater";
constexpr std::string_view kSpawnFailed = "failed to spawn thread";
constexpr std::string_view kNotStarted = "updater::start runs in setup";

// Installed once and never destroyed: the detached updater thread reads it until the end.
std::atomic<const Host*> installed{nullptr};

// Clears BUSY however the check ends.
struct BusyRelease {
  ~BusyRelease() { BUSY.store(false); }
};

}  // namespace

// The result is always true, so check_loop never ends with this as the host's sleep; one that
// returns false stops it.
bool sleep_fully(std::chrono::seconds duration) {
  // sleep_until measures on the monotonic clock and goes on after a signal.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + duration);
  return true;
}

void start(Host host) {
  const Host* fresh = new Host(std::move(host));
  const Host* expected = nullptr;
  // Only the first call wins the exchange. A later one drops its own Host and starts no second
  // thread.
  if (!installed.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return;
  }
  try {
    std::thread([fresh] { kestrova_core::guard_thread([fresh] { check_loop(*fresh); }); }).detach();
  } catch (const std::system_error&) {
    kestrova_core::abort_with_line(kSpawnFailed);
  }
}

const Host& installed_host() {
  const Host* host = installed.load();
  if (!host) kestrova_core::panic(kNotStarted);
  return *host;
}

void check_loop(const Host& host) {
  if (!host.sleep(kFirstCheckDelay)) return;
  do {
    run(host, false);
  } while (host.sleep(kCheckInterval));
}

void run(const Host& host, bool forced) {
  // exchange returns the old value, so a call that meets a running check returns at once and is
  // not queued. The guard must come after this test: made earlier, it would clear the flag of the
  // check still running.
  if (BUSY.exchange(true)) return;
  const BusyRelease release;
  if (auto checked = check(host, forced); !checked)
    KLOG_WARN(kTarget, "update failed", {"error", checked.error().to_string()});
}

Result<void> check(const Host& host, bool forced) {
  auto service = UpdateService::create(host.settings, host.running_version, host.platforms);
  if (!service) return std::unexpected(std::move(service).error());
  auto found = service->check();
  if (!found) return std::unexpected(std::move(found).error());

  if (!*found) {
    if (PENDING.exchange(false)) host.emit();
    return {};
  }
  const Update& update = **found;
  // An unforced check installs only where this process can write. A forced one skips the probe and
  // lets the install itself succeed or fail.
  if (!forced && !replaceable(host)) {
    KLOG_INFO(kTarget, "update waits for an administrator", {"version", update.version});
    if (!PENDING.exchange(true)) host.emit();
    return {};
  }

  KLOG_INFO(kTarget, "installing update", {"version", update.version});
  auto executable = host.executable();
  if (!executable) return fail(std::move(executable).error(), "finding the running program");
  const auto bundle = bundle_of(*executable);
  if (!bundle) return fail("Kestrova is not running from an application bundle: " + executable->string());
  // For a program at Kestrova.app/Contents/MacOS/x this is Contents/MacOS/x. The new bundle takes
  // the old one's place, so the same path below it names the new program at the restart.
  const fs::path inside = executable->lexically_relative(*bundle);
  if (auto installed_update = service->install(update, *bundle, inside); !installed_update) return installed_update;
  restart(host, *bundle / inside);
  return {};
}

// Any failed lookup counts as not replaceable. The folder around the bundle is probed too, because
// replacing the bundle changes an entry in that folder.
bool replaceable(const Host& host) {
  const auto executable = host.executable();
  if (!executable) return false;
  const auto bundle = bundle_of(*executable);
  if (!bundle || !probe_writable(*bundle)) return false;
  const fs::path holder = bundle->parent_path();
  return !holder.empty() && probe_writable(holder);
}

void exec_program(const fs::path& executable, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{executable.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into `words`, so that vector must be complete before they are taken and must
  // not change afterwards.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execv(executable.c_str(), argv.data());
  // Reached only when execv failed. _exit ends the process without running exit handlers or static
  // destructors.
  _exit(1);
}

void restart(const Host& host, const fs::path& executable) {
  // Under launchd the path goes unused: the process exits with a failure status and starting it
  // again is left to launchd.
  if (host.under_launchd()) {
    host.exit_now(1);
    return;
  }
  host.restart(executable);
}

}  // namespace kestrova_app::updater
