// The outbox upload policy: one upload run seals the outbox's pending lines into batches and
// posts the sealed batches to the service, oldest first, one request per batch.
//
// A run posts nothing before the device knows whose data the outbox holds (the agent's stored
// owner). It keeps at most 25 posts in any 60 seconds, deletes a batch the service accepted or
// refused for good (400, 413, 422 without the service code "20011"), honours the service's
// rate-limit answers (429) and backs off after failures (30 s doubled per failure in a row, at
// most 1,800 s); failures stop the run so batches keep their order. A forced run (a headphone
// event, a sync) skips the back-off but neither the 60-second window nor the time a rate-limit
// answer asked for: the service that said to wait is not asked again before then. Whether the service
// answered goes to the monitor's online state; ordinary failures to the agent's error handling.
//
//   upload::flush_outbox(/*force=*/true);   // the agent thread's Upload job
//
// Only the agent thread runs uploads, so two runs never overlap.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "kestrova_app/engine/error.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_app::upload {

inline constexpr double kRateWindow = 60;             // s
inline constexpr std::size_t kPostsPerWindow = 25;
inline constexpr double kBackOffBase = 30;            // s, doubled per earlier failure
inline constexpr std::uint32_t kMostDoublings = 6;
inline constexpr double kLongestWait = 1800;          // s, back-off and rate limit
inline constexpr double kRateLimitedWait = 1;         // s after a 429 without a delay
inline constexpr std::string_view kRetryableCode = "20011";

// The run's memory, kept in the agent state under the agent lock.
struct Pacing {
  std::deque<double>& times;          // uptimes of the recent posts, oldest first
  std::optional<double>& retry_at;    // an unforced run does nothing before this uptime
  std::optional<double>& limited_until;  // no run posts before this uptime (a 429's wait)
  std::uint32_t& failures;            // failed runs in a row
};

// What a run uses of the agent, the engine and the clocks.
class Host {
 public:
  virtual ~Host() = default;
  // The account that owns the outbox (agent lock).
  virtual std::optional<std::string> owner() = 0;
  // Runs `f` on the pacing fields under the agent lock.
  virtual void with_pacing(const std::function<void(Pacing&)>& f) = 0;
  virtual double uptime() = 0;
  virtual kestrova_core::TimeStamp wall() = 0;
  virtual std::string device_id() = 0;
  // Posts one batch body; the batch name is its idempotency key.
  virtual std::expected<kestrova_core::json::Value, engine::EngineError> upload_batch(
      const std::string& body, const std::string& batch) = 0;
  // The agent's handling of a failed background call.
  virtual void handle_engine_error(const engine::EngineError& error) = 0;
};

// One upload run with `host`; the outbox is the monitor's, taken under its lock.
void run(bool force, Host& host);

// One upload run of the application: the agent state, the installed engine, the system clocks.
void flush_outbox(bool force);

}  // namespace kestrova_app::upload
