// The updater: checks for a new release and installs it.
//
// Checks start in two ways. The updater thread checks 120 seconds after it starts and again
// 21,600 seconds after each check has ended; such a timed check installs a found update only
// when the current user can replace the application bundle, and otherwise sets `PENDING`,
// which makes the tray offer its "update" item. Choosing that item runs a forced check, which
// installs at once. Only one check runs at a time (`BUSY`). After an install the application
// restarts: under the login agent by ending with status 1 (the agent starts it again),
// otherwise by starting the new executable in place of this process.
//
// What the updater needs of the rest of the program comes through a `Host`, which the shell
// fills once at set-up:
//
//   updater::Host host;
//   host.running_version = config::kVersion;
//   host.under_launchd = [] { return login::under_launchd(); };
//   host.emit = [] { agent::emit(); };                     // the tray follows PENDING
//   host.restart = [args](const auto& executable) { flush the log; updater::exec_program(executable, args); };
//   host.exit_now = [](int code) { ... flush the log, _exit(code) ... };
//   updater::start(std::move(host));                        // the updater thread
//   ...
//   updater::run(updater::installed_host(), true);          // the tray's item, on a worker
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestrova_app/updater/manifest.hpp"
#include "kestrova_app/updater/pending.hpp"
#include "kestrova_app/updater/service.hpp"
#include "kestrova_core/error.hpp"
#include "kestrova_core/os/bundle.hpp"

namespace kestrova_app::updater {

// A check is running. Process-wide, never persisted.
inline std::atomic<bool> BUSY{false};
// `PENDING` (updater/pending.hpp): a timed check found an update that it did not install
// because the current user cannot replace the bundle; the tray shows its "update" item.

// The first timed check comes this long after the updater thread starts.
inline constexpr std::chrono::seconds kFirstCheckDelay{120};
// From the end of one timed check to the start of the next.
inline constexpr std::chrono::seconds kCheckInterval{21'600};

// Sleeps for the whole duration; false ends the timed checks (only tests answer false).
using Sleeper = std::function<bool(std::chrono::seconds)>;

// Sleeps the whole duration on the monotonic clock, going on after interruptions; answers true.
bool sleep_fully(std::chrono::seconds duration);

struct Host {
  Settings settings = build_settings();
  // The running application's version, the one an update must be greater than.
  std::string running_version;
  // The manifest's platform keys to look for, in order.
  std::vector<std::string> platforms = platform_keys();
  // The running executable's path, links resolved.
  std::function<kestrova_core::Result<std::filesystem::path>()> executable = &kestrova_core::os::executable_path;
  // Whether this process runs as the login agent's copy.
  std::function<bool()> under_launchd = [] { return false; };
  // Called after every change of PENDING, on the checking thread (the agent's emit, which
  // refreshes the tray).
  std::function<void()> emit = [] {};
  // Ends this process and starts `executable` in its place (the updated program, with this
  // process's arguments). Does not return; when the new program cannot start, it ends the
  // process all the same.
  std::function<void(const std::filesystem::path& executable)> restart;
  // Ends the process at once with `code`, after flushing the log. Does not return.
  std::function<void(int code)> exit_now;
  // The timed checks' sleep.
  Sleeper sleep = &sleep_fully;
};

// Installs `host` for the process and starts the updater thread (detached, running
// `check_loop`); returns at once. Call once, at set-up; later calls are ignored. Failing to
// start the thread stops the process.
void start(Host host);

// The host `start` installed; stops the process when `start` has not run.
const Host& installed_host();

// The updater thread's body: waits kFirstCheckDelay, then runs a timed check and waits
// kCheckInterval, over and over. Returns only when `host.sleep` answers false.
void check_loop(const Host& host);

// Runs one check unless another is running (then it returns at once, having fetched and
// logged nothing). A failed check is logged at WARN as "update failed" with its error.
// Blocks until the check has ended; BUSY is cleared on every path.
void run(const Host& host, bool forced);

// One check: reads the manifest; without an update clears PENDING; with one, a timed check
// whose user cannot replace the bundle sets PENDING and installs nothing; otherwise installs
// it and restarts. PENDING keeps its value after a failure.
kestrova_core::Result<void> check(const Host& host, bool forced);

// Whether the current user can replace the bundle of the running executable: it must be the
// third ancestor folder of the executable, named "*.app", and both it and the folder holding
// it must pass `probe_writable`. Writes nothing outside a bundle.
bool replaceable(const Host& host);

// Replaces this process with `executable`, run with `arguments` (those after the program's
// name) and the same environment; descriptors marked close-on-exec are closed. When the
// program cannot start, ends the process with status 1. For the shell's `restart`, once it
// has flushed the log: the updated bundle's program, never /proc/self/exe, which still names
// the replaced file.
[[noreturn]] void exec_program(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

// Restarts after an install: under the login agent, `exit_now(1)`; otherwise
// `restart(executable)`.
void restart(const Host& host, const std::filesystem::path& executable);

}  // namespace kestrova_app::updater
