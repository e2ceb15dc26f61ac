/*
 * Runs a call on a detached thread and waits a limited time for its answer. The two threads meet
 * in one `Pending`: the call's thread stores the answer under the mutex and signals it, and the
 * caller either takes it or requests stop and leaves.
 */
#include "kestrova_platform/keychain/bounded.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrova_core/log.hpp"

namespace kestrova_platform::keychain {
namespace {

namespace vault = kestrova_core::vault;

constexpr std::string_view kTarget = "kestrova_platform::keychain";

// Shared by the caller and the call's thread, which may outlive the caller's wait.
struct Pending {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<vault::KeychainRead> answer;
  std::stop_source stop;
};

}  // namespace

vault::KeychainRead bounded(std::chrono::milliseconds bound, BoundedCall call) {
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, call = std::move(call)] {
      vault::KeychainRead answer = call(pending->stop.get_token());
      std::lock_guard lock(pending->mutex);
      pending->answer = std::move(answer);
      pending->answered.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    KLOG_WARN(kTarget, "keychain call not started", {"error", error.what()});
    return {vault::kKeychainNotAvailable, {}};
  }
  {
    std::unique_lock lock(pending->mutex);
    // The predicate keeps a spurious wake-up from ending the wait and catches an answer that came
    // before the wait began.
    if (pending->answered.wait_for(lock, bound, [&] { return pending->answer.has_value(); }))
      return std::move(*pending->answer);
  }
  KLOG_WARN(kTarget, "keychain call abandoned", {"bound_ms", bound.count()});
  // Stop callbacks run inside this request, on the caller's thread, so the mutex is released
  // first.
  pending->stop.request_stop();
  return {vault::kKeychainInteractionNotAllowed, {}};
}

}  // namespace kestrova_platform::keychain
