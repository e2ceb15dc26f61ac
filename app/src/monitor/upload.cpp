/*
 * Sends the outbox's sealed batches one after another, deleting each once it is accepted or
 * refused for good. run() first checks for an owner and the waiting times, then seals the outbox
 * and posts until the rate window is full or a failure asks for a pause. The pacing outlives a run
 * and decides when the next may post. The outbox lock is not held during a post, so new samples
 * can be added meanwhile.
 */
#include "kestrova_app/monitor/upload.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "kestrova_app/agent/agent.hpp"
#include "kestrova_app/engine/engine.hpp"
#include "kestrova_app/monitor/state.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/outbox/outbox.hpp"
#include "kestrova_core/utf8.hpp"

namespace kestrova_app::upload {

namespace core = kestrova_core;

namespace {

constexpr std::string_view kTarget = "kestrova_app::upload";

// These statuses blame the batch itself, so sending it again would fail again, unless the code
// says it may be retried.
bool refused_for_good(const engine::EngineError& e) {
  return (e.status == 400 || e.status == 413 || e.status == 422) && e.code != kRetryableCode;
}

// Removal errors are ignored; a batch that stays on disk is listed again by a later run.
void delete_batch(const std::string& name) {
  monitor::with_outbox([&](core::outbox::Outbox& outbox) {
    std::error_code ignored;
    std::filesystem::remove(core::outbox::batch_path(outbox.dir(), name), ignored);
  });
}

class AgentUploadHost final : public Host {
 public:
  std::optional<std::string> owner() override {
    auto& s = agent::state();
    std::lock_guard guard(s.lock);
    return s.saved.owner;
  }
  // owner() takes this same lock, so the callbacks in run() ask the host for nothing but uptime().
  void with_pacing(const std::function<void(Pacing&)>& f) override {
    auto& s = agent::state();
    std::lock_guard guard(s.lock);
    Pacing p{s.upload_times, s.upload_retry_at, s.upload_limited_until, s.upload_failures};
    f(p);
  }
  double uptime() override { return agent::state().clocks.uptime(); }
  core::TimeStamp wall() override { return agent::state().clocks.wall(); }
  std::string device_id() override { return agent::service().device_id(); }
  std::expected<core::json::Value, engine::EngineError> upload_batch(
      const std::string& body, const std::string& batch) override {
    return engine::upload_batch(body, batch);
  }
  void handle_engine_error(const engine::EngineError& error) override {
    (void)agent::handle_engine_error(error);
  }
};

}  // namespace

void run(bool force, Host& host) {
  if (!host.owner()) return;
  bool waiting = false;
  host.with_pacing([&](Pacing& p) {
    const double now = host.uptime();
    // Forcing skips the back-off but not the limit the service set with a 429.
    waiting = (!force && p.retry_at && now < *p.retry_at) ||
              (p.limited_until && now < *p.limited_until);
  });
  if (waiting) return;

  std::vector<std::string> names;
  monitor::with_outbox([&](core::outbox::Outbox& outbox) {
    // Batches sealed earlier still go out when this seal fails.
    (void)outbox.seal();
    names = outbox.batches();
  });
  const std::string device = host.device_id();

  for (const std::string& name : names) {
    bool window_full = false;
    host.with_pacing([&](Pacing& p) {
      const double now = host.uptime();
      while (!p.times.empty() && std::floor(now - p.times.front()) >= kRateWindow) p.times.pop_front();
      // When the window is full the next try is due as the oldest post leaves it. This holds for
      // forced runs too.
      if (p.times.size() >= kPostsPerWindow) {
        p.retry_at = p.times.front() + kRateWindow;
        window_full = true;
        return;
      }
      p.times.push_back(now);  // the post counts whatever its outcome
    });
    if (window_full) return;

    std::optional<std::string> body;
    monitor::with_outbox([&](core::outbox::Outbox& outbox) {
      if (auto text = outbox.body(name, device, core::iso(host.wall()))) body = std::move(*text);
    });
    // The name list was taken earlier, so a batch may be gone by now.
    if (!body) continue;  // removed or unreadable: the next batch

    auto reply = host.upload_batch(core::replace_invalid_utf8(*body), name);
    if (reply) {
      delete_batch(name);
      monitor::set_online(true);
      // An accepted batch ends every pause and starts the back-off from the beginning again.
      host.with_pacing([](Pacing& p) {
        p.failures = 0;
        p.retry_at.reset();
        p.limited_until.reset();
      });
      continue;
    }
    const engine::EngineError& e = reply.error();
    if (refused_for_good(e)) {
      delete_batch(name);
      KLOG_WARN(kTarget, "batch refused for good", {"status", e.status}, {"code", e.code});
      continue;
    }
    if (e.status == 429) {
      host.with_pacing([&](Pacing& p) {
        // A retry_after of 0 means the default wait, and longer ones are capped. The failure count
        // is left alone.
        const double wait = e.retry_after == 0 ? kRateLimitedWait
                                               : std::min(double(e.retry_after), kLongestWait);
        p.retry_at = host.uptime() + wait;
        p.limited_until = p.retry_at;
      });
      return;
    }
    // Status 0 means no answer came; any other status shows the service was reached.
    monitor::set_online(e.status != 0);
    host.with_pacing([&](Pacing& p) {
      const std::uint32_t n = p.failures;
      p.failures = n + 1;
      // `n` counts the failures before this one, so the first waits the base time, the second
      // twice and the third four times that, up to the cap.
      p.retry_at = host.uptime() + std::min(kBackOffBase * std::ldexp(1.0, int(std::min(n, kMostDoublings))),
                                            kLongestWait);
    });
    host.handle_engine_error(e);
    return;
  }
}

void flush_outbox(bool force) {
  // Allocated once and not destroyed, so a thread still uploading while the process exits has a
  // live host.
  static AgentUploadHost* host = new AgentUploadHost();
  run(force, *host);
}

}  // namespace kestrova_app::upload
