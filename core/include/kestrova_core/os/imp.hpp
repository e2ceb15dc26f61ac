// System hooks: whether the application may show notifications, and its reactions to sleep,
// power-off and switches of the user session.
//
// Both reach the desktop through two small interfaces that a platform backend implements: the
// notification centre (read the authorisation status, ask the user) and the workspace (observers
// of the power and session notifications). Start-up installs the backends once with `install`;
// after that any thread may call `notifications`, and `on_power` registers the two reactions.
//
// Nothing here stops the process: run outside an application bundle, or without an installed
// centre, the permission answers none; without a workspace the reactions are not registered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace kestrova_core::os::imp {

// Authorisation statuses a notification centre reports.
inline constexpr std::int64_t kStatusNotDetermined = 0;
inline constexpr std::int64_t kStatusDenied = 1;
inline constexpr std::int64_t kStatusAuthorized = 2;
inline constexpr std::int64_t kStatusProvisional = 3;
inline constexpr std::int64_t kStatusEphemeral = 4;

// What the authorisation request asks for: badges, sounds and alerts.
inline constexpr std::uint32_t kOptionBadge = 1;
inline constexpr std::uint32_t kOptionSound = 2;
inline constexpr std::uint32_t kOptionAlert = 4;
inline constexpr std::uint32_t kRequestOptions = kOptionBadge | kOptionSound | kOptionAlert;

// How long `notifications` waits for the centre's answer.
inline constexpr std::chrono::milliseconds kSettingsWait{3000};

// The reasons given to the leave reaction.
inline constexpr std::string_view kReasonSleep = "sleep";
inline constexpr std::string_view kReasonPowerOff = "power off";
inline constexpr std::string_view kReasonUserSwitch = "user switch";

// The desktop's notification centre.
class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Reads the application's authorisation status without blocking the caller and calls `done`
  // at most once, on any thread, perhaps after the asker stopped waiting. The status is none
  // when the centre cannot be reached at all.
  virtual void get_settings(std::function<void(std::optional<std::int64_t> status)> done) = 0;
  // Asks the user to allow notifications with these options; a later `get_settings` reads the
  // outcome.
  virtual void request_authorization(std::uint32_t options) = 0;
};

// The notifications the workspace posts around power and session changes.
enum class WorkspaceEvent {
  will_sleep,
  will_power_off,
  session_did_resign_active,
  session_did_become_active,
};

// The desktop's workspace, which posts power and session notifications.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Calls `block` on the posting thread every time `event` is posted, for as long as the
  // workspace lives.
  virtual void add_observer(WorkspaceEvent event, std::function<void()> block) = 0;
};

// The backends start-up installs. Either may be null when the desktop lacks it.
struct Hooks {
  NotificationCenter* notifications = nullptr;
  Workspace* workspace = nullptr;
};

// Installs the process's backends once; they must live for the rest of the process. Later calls
// change nothing and answer false.
bool install(Hooks hooks);

// Whether the application may show notifications: true when allowed, false when denied, none
// outside an application bundle, while undecided, or when no answer comes within
// kSettingsWait. While undecided the first call of the run asks the user. Any thread.
std::optional<bool> notifications();

// Registers the reactions to power and session changes for the life of the process: `leave`
// with kReasonSleep, kReasonPowerOff or kReasonUserSwitch, `back` when the session becomes
// active again. Both run on the notifying thread and may block it.
void on_power(std::function<void(std::string_view why)> leave, std::function<void()> back);

// `notifications` with every input given: the bundle folder, the centre (null: none), the
// once-per-run request flag and the longest wait.
std::optional<bool> notifications(const std::optional<std::filesystem::path>& bundle,
                                  NotificationCenter* center, std::atomic<bool>& requested,
                                  std::chrono::milliseconds wait);

// `on_power` on the given workspace.
void on_power(Workspace& workspace, std::function<void(std::string_view why)> leave,
              std::function<void()> back);

}  // namespace kestrova_core::os::imp
