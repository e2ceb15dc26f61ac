/*
 * Connects the program to the notification centre and workspace supplied through `install`. The
 * public functions load those process-wide pointers and pass them to overloads that take
 * everything as parameters. Permission is learned by turning the centre's callback into a wait
 * with a time limit, while power and session events are forwarded to the caller's callbacks.
 */
#include "kestrova_core/os/imp.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kestrova_core/log.hpp"
#include "kestrova_core/os/bundle.hpp"

namespace kestrova_core::os::imp {
namespace {

constexpr std::string_view kTarget = "kestrova_core::os";

std::atomic<NotificationCenter*> installed_center{nullptr};
std::atomic<Workspace*> installed_workspace{nullptr};
std::atomic<bool> installed{false};
std::atomic<bool> authorization_requested{false};

// Carries the centre's answer back to the asker. It is shared with the completion, so an
// answer that arrives after the asker gave up lands here and is dropped with it.
struct SettingsChannel {
  std::mutex mutex;
  std::condition_variable ready;
  bool answered = false;
  std::optional<std::int64_t> status;
};

std::optional<std::filesystem::path> running_bundle() {
  // Looked up once, on the first call; a failed lookup is remembered as well.
  static const std::optional<std::filesystem::path> bundle = [] {
    auto exe = executable_path();
    return exe ? bundle_path(*exe) : std::nullopt;
  }();
  return bundle;
}

}  // namespace

bool install(Hooks hooks) {
  bool expected = false;
  // The flag decides which call wins, not the pointers, so an install with null hooks still uses
  // up the only chance.
  if (!installed.compare_exchange_strong(expected, true)) return false;
  installed_center.store(hooks.notifications, std::memory_order_release);
  installed_workspace.store(hooks.workspace, std::memory_order_release);
  return true;
}

std::optional<bool> notifications() {
  return notifications(running_bundle(), installed_center.load(std::memory_order_acquire),
                       authorization_requested, kSettingsWait);
}

void on_power(std::function<void(std::string_view why)> leave, std::function<void()> back) {
  Workspace* workspace = installed_workspace.load(std::memory_order_acquire);
  if (!workspace) {
    KLOG_WARN(kTarget, "power hooks not registered: no workspace");
    return;
  }
  on_power(*workspace, std::move(leave), std::move(back));
}

std::optional<bool> notifications(const std::optional<std::filesystem::path>& bundle,
                                  NotificationCenter* center, std::atomic<bool>& requested,
                                  std::chrono::milliseconds wait) {
  // Outside an application bundle the centre is never touched.
  if (!bundle || !center) return std::nullopt;

  auto channel = std::make_shared<SettingsChannel>();
  center->get_settings([channel](std::optional<std::int64_t> status) {
    std::lock_guard lock(channel->mutex);
    // Only the first answer counts; a repeated completion cannot change a status already
    // delivered.
    if (channel->answered) return;
    channel->answered = true;
    channel->status = status;
    channel->ready.notify_one();
  });

  std::optional<std::int64_t> status;
  {
    std::unique_lock lock(channel->mutex);
    // The predicate covers an answer that came before the wait began, as well as spurious
    // wake-ups. A timeout gives no value, the same result as an undecided user.
    if (!channel->ready.wait_for(lock, wait, [&] { return channel->answered; })) return std::nullopt;
    status = channel->status;
  }
  // An answer without a status is unknown, not undecided, so the user is not asked.
  if (!status) return std::nullopt;

  switch (*status) {
    case kStatusDenied:
      return false;
    case kStatusAuthorized:
    case kStatusProvisional:
    case kStatusEphemeral:
      return true;
    // `exchange` lets just one caller see false, so concurrent calls sharing `requested` cannot
    // ask twice.
    default:
      // Undecided: ask the user once per run; the call after their choice reads it.
      if (!requested.exchange(true)) center->request_authorization(kRequestOptions);
      return std::nullopt;
  }
}

void on_power(Workspace& workspace, std::function<void(std::string_view why)> leave,
              std::function<void()> back) {
  const auto leaving = [&workspace, &leave](WorkspaceEvent event, std::string_view why) {
    // `leave` is copied into each observer, because the references held by `leaving` end with this
    // call. `why` stays a view, so its text must live as long as the observer.
    workspace.add_observer(event, [leave, why] { leave(why); });
  };
  leaving(WorkspaceEvent::will_sleep, kReasonSleep);
  leaving(WorkspaceEvent::will_power_off, kReasonPowerOff);
  leaving(WorkspaceEvent::session_did_resign_active, kReasonUserSwitch);
  // `back` is registered for a single event, so it can be moved instead of copied.
  workspace.add_observer(WorkspaceEvent::session_did_become_active, std::move(back));
}

}  // namespace kestrova_core::os::imp
