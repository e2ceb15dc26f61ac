// The realtime channel: one websocket connection to the service while the device is paired.
//
// A session asks the service for a short-lived ticket, connects a plain or TLS socket to the
// service's host, upgrades it to a websocket with the ticket in the path, subscribes to
// live-report demands once the server is "ready", and reacts to what the server pushes: an
// "alert.new" for the signed-in member queues a forced refresh and (once per alert, unless it
// is only "info") notifies the page; a "live.demand" sets the monitor's live-report pace. The
// reconnect loop runs one session after another on the socket thread, waiting 1, 2, 4 … 60 s
// plus up to 999 ms of jitter between sessions that never came up, and ends once the device
// is no longer paired.
//
//   realtime::ensure_socket();   // the sync job; starts the socket thread when needed
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_app/engine/error.hpp"
#include "kestrova_app/net/stream.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_app::realtime {

inline constexpr std::string_view kTicketPath = "/realtime/public/1.0/ticket";
inline constexpr double kConnectTimeout = 15;     // s, also the handshakes' read and write limit
inline constexpr double kPollTimeout = 1;         // s, the read time-out once the session is up
inline constexpr double kLongestSilence = 75;     // s without any frame before giving up
inline constexpr unsigned kLongestBackOff = 60;   // s
inline constexpr double kWaitSlice = 0.25;        // s between checks of the session while waiting
inline constexpr std::size_t kRememberedAlerts = 200;

// What the realtime channel uses of the agent, the engine, the monitor and the clocks.
class Host {
 public:
  virtual ~Host() = default;
  virtual bool paired() = 0;
  // The signed-in ticket call.
  virtual std::expected<kestrova_core::json::Value, engine::EngineError> call(
      std::string_view path, const kestrova_core::json::Value& body) = 0;
  virtual std::string base_url() = 0;
  virtual net::Trust trust() = 0;
  // The signed-in member's record, null without one.
  virtual kestrova_core::json::Value me() = 0;
  virtual void queue_refresh() = 0;
  virtual void emit() = 0;
  // The page event "notify".
  virtual void notify(const kestrova_core::json::Value& payload) = 0;
  // Sets the agent's socket flag.
  virtual void set_socket(bool up) = 0;
  // Remembers an alert identifier (at most 200, oldest dropped); true when it was new.
  virtual bool remember_alert(const std::string& id) = 0;
  virtual void handle_engine_error(const engine::EngineError& error) = 0;
  virtual void live_demand(bool active, std::optional<kestrova_core::TimeStamp> expires_at) = 0;
  virtual double uptime() = 0;
  virtual void sleep(double seconds) = 0;
  // Two bytes of the system's random source.
  virtual std::uint16_t random16() = 0;
};

// Where a session connects, worked out from the base address and the ticket reply.
struct Target {
  bool secure = false;
  std::string host;
  std::uint16_t port = 0;
  std::string authority;  // as written in the base address, port included when given
  std::string path;       // with the ticket
  std::string url;        // ws:// or wss://, the authority and the path
};

// The target, or the "engine.reply" error when the path or the base address is unusable.
std::expected<Target, engine::EngineError> target(std::string_view base_url,
                                                  const kestrova_core::json::Value& ticket_reply);

// Runs one session to its end; `attempt` is set back to 1 once the websocket is up. The
// engine error of a failed ticket call or an unusable target; nothing otherwise.
std::optional<engine::EngineError> session(Host& host, unsigned& attempt);

// Sessions one after another with back-off until the device is no longer paired.
void reconnect_loop(Host& host);

// The socket thread's body: the reconnect loop, then `running` (the socket-thread flag, set by
// whoever started the thread) cleared. A pairing that came after the loop's last look found
// the flag still set and started nothing, so the thread looks at `paired` again once the flag
// is clear and goes on when it can take the flag back. A loop ended by a panic goes on the same
// way, after the longest back-off.
void socket_thread(Host& host, std::atomic<bool>& running);

// The channel's host in the application: the agent, the installed engine and the monitor,
// trusting the build's extra CA, on the system's uptime clock and real sleeps. Tests derive
// from it to trust their own CA and to move time themselves.
class AgentHost : public Host {
 public:
  bool paired() override;
  std::expected<kestrova_core::json::Value, engine::EngineError> call(
      std::string_view path, const kestrova_core::json::Value& body) override;
  std::string base_url() override;
  net::Trust trust() override;
  kestrova_core::json::Value me() override;
  void queue_refresh() override;
  void emit() override;
  void notify(const kestrova_core::json::Value& payload) override;
  void set_socket(bool up) override;
  bool remember_alert(const std::string& id) override;
  void handle_engine_error(const engine::EngineError& error) override;
  void live_demand(bool active, std::optional<kestrova_core::TimeStamp> expires_at) override;
  double uptime() override;
  void sleep(double seconds) override;
  std::uint16_t random16() override;
};

// Starts the socket thread when the device is paired and none runs; returns at once.
void ensure_socket();

}  // namespace kestrova_app::realtime
