/*
 * Keeps one WebSocket open to the service while the device is paired, and turns its messages into
 * refreshes, notifications and live monitoring. ensure_socket starts a detached thread, whose loop
 * runs one session after another with growing waits between them. A session trades a ticket for an
 * address, connects, shakes hands and then reads until the link ends. It reaches the rest of the
 * program through Host, which AgentHost implements on the process-wide agent, engine and monitor.
 * The thread and ensure_socket share one atomic flag that says whether a thread is running.
 */
#include "kestrova_app/realtime/session.hpp"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kestrova_app/agent/agent.hpp"
#include "kestrova_app/engine/engine.hpp"
#include "kestrova_app/monitor/state.hpp"
#include "kestrova_app/realtime/websocket.hpp"
#include "kestrova_core/panic.hpp"
#include "kestrova_core/random.hpp"

namespace kestrova_app::realtime {

namespace core = kestrova_core;
namespace json = kestrova_core::json;
using engine::EngineError;

namespace {

// Sent in answer to the service's ready message, not straight after the handshake.
constexpr std::string_view kSubscribe = R"({"data":{"userIds":[]},"type":"live.subscribe"})";
constexpr std::string_view kRandomFailed = "System random source unavailable";

// Drops any part below a millisecond: 1.5 gives 1500, 0.0004 gives 0.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(std::int64_t(seconds * 1000));
}

EngineError reply_error() { return EngineError(0, std::string(engine::keys::kReply), "", "", 0); }

// A missing member, a non-string and a non-object all come back as empty text, so callers cannot
// tell them apart.
std::string text_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The result refers into `object` or to one shared null, so `object` must outlive it.
const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  static const json::Value null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// Takes decimal digits with an optional leading plus. The range is tested after each digit, so the
// sum cannot overflow: 65536 is refused at its last digit, and a longer number no later than its
// sixth significant one.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return std::uint16_t(value);
}

void handle_text(Host& host, WebSocket& ws, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return;
  auto parsed = json::parse(text);
  if (!parsed) return;
  const json::Value& message = *parsed;
  const json::Value& type = member_or_null(message, "type");
  if (!type.is_string()) return;
  const json::Value& data = member_or_null(message, "data");
  if (type == "ready") {
    (void)ws.send_text(kSubscribe);
  } else if (type == "alert.new") {
    // Binding the returned value to a const reference keeps it alive to the end of this block,
    // which the member lookup below relies on.
    const json::Value& me = host.me();
    if (!json::strict_equal(member_or_null(data, "userId"), member_or_null(me, "id"))) return;
    // Queued before the filters below, so a repeated or info alert still refreshes the data; only
    // the notification is held back.
    host.queue_refresh();
    const std::string id = text_member(data, "id");
    // An alert without an id never counts as fresh. The id is remembered before severity is looked
    // at, so an info alert is recorded too.
    const bool fresh = !id.empty() && host.remember_alert(id);
    const json::Value& severity = member_or_null(data, "severity");
    // A missing or non-string severity still notifies; only the exact text "info" is quiet.
    if (fresh && !(severity.is_string() && severity == "info")) {
      json::Value payload = json::Value::object();
      payload["id"] = id;
      payload["kind"] = "alert";
      payload["type"] = member_or_null(data, "type");
      host.notify(payload);
    }
  } else if (type == "live.demand") {
    const json::Value& expires = member_or_null(data, "expiresAt");
    std::optional<core::TimeStamp> expiry;
    if (expires.is_string()) expiry = core::parse_rfc3339(expires.get_ref<const std::string&>());
    const json::Value& active = member_or_null(data, "active");
    // Only a JSON true switches demand on; a missing member or any other type counts as false. The
    // expiry stays empty unless the message carries it as a string.
    host.live_demand(active.is_boolean() && active.get<bool>(), expiry);
  }
}

// Waits `seconds` in slices, or less once the device is no longer paired.
void wait_while_paired(Host& host, double seconds) {
  // Sleeps are not trimmed to the deadline, so the wait can run over by about one slice.
  const double deadline = host.uptime() + seconds;
  while (host.uptime() < deadline) {
    if (!host.paired()) return;
    host.sleep(kWaitSlice);
  }
}

}  // namespace

// Joins the scheme and authority of `base` with the path of the reply; any path in `base` is
// dropped.
std::expected<Target, EngineError> target(std::string_view base, const json::Value& reply) {
  Target t;
  std::string path = text_member(reply, "path");
  // The ticket is added only if the path does not carry one: "/live" with ticket "abc" becomes
  // "/live?ticket=abc", and "/live?v=1" gets "&ticket=abc". A reply without a path now starts with
  // "?", which the leading slash test refuses.
  if (path.find("ticket=") == std::string::npos) {
    path += path.find('?') != std::string::npos ? "&" : "?";
    path += "ticket=" + text_member(reply, "ticket");
  }
  if (path.empty() || path.front() != '/' || path.starts_with("//") ||
      path.find_first_of(" #\\") != std::string::npos) {
    return std::unexpected(reply_error());
  }
  std::uint16_t default_port = 0;
  if (base.starts_with("https://")) {
    t.secure = true;
    default_port = 443;
    base.remove_prefix(8);
  } else if (base.starts_with("http://")) {
    default_port = 80;
    base.remove_prefix(7);
  } else {
    return std::unexpected(reply_error());
  }
  t.authority = std::string(base.substr(0, base.find('/')));
  if (t.authority.empty() || t.authority.find('@') != std::string::npos) {
    return std::unexpected(reply_error());
  }
  const std::size_t colon = t.authority.rfind(':');
  if (colon == std::string::npos ||
      (colon > 0 && t.authority[colon - 1] == ']' && t.authority.front() != '[')) {
    t.host = t.authority;
    t.port = default_port;
  } else {
    t.host = t.authority.substr(0, colon);
    auto port = read_port(std::string_view(t.authority).substr(colon + 1));
    if (!port) return std::unexpected(reply_error());
    t.port = *port;
  }
  // The resolver and the TLS names take an IPv6 address without its brackets.
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  t.path = std::move(path);
  t.url = std::string(t.secure ? "wss" : "ws") + "://" + t.authority + t.path;
  return t;
}

// Returns an error only when the ticket call or its reply fails. Connection failures and ended
// links give nullopt, so the caller just tries again.
std::optional<EngineError> session(Host& host, unsigned& attempt) {
  auto ticket = host.call(kTicketPath, json::Value::object());
  if (!ticket) return ticket.error();
  auto where = target(host.base_url(), *ticket);
  if (!where) return where.error();

  auto socket = net::connect(where->host, where->port, millis(kConnectTimeout));
  if (!socket) return std::nullopt;
  // Bounds each read and write during the TLS and WebSocket handshakes, so a silent server cannot
  // hold the thread.
  if (!net::set_timeouts(*socket, millis(kConnectTimeout), millis(kConnectTimeout))) return std::nullopt;
  // Taken before the socket is moved into the stream, because the read time-out is changed through
  // it after the handshake.
  const int fd = socket->fd();
  std::optional<net::Stream> stream;
  if (where->secure) {
    stream = net::Stream::tls(std::move(*socket), where->host, host.trust());
    if (!stream) return std::nullopt;
  } else {
    stream = net::Stream::plain(std::move(*socket));
  }
  std::array<std::uint8_t, 16> key{};
  core::random_bytes(key);
  auto ws = WebSocket::handshake(std::move(*stream), where->authority, where->path, key);
  if (!ws) return std::nullopt;
  // The read time-out drops to one second; writes keep theirs.
  timeval poll{};
  poll.tv_sec = std::time_t(kPollTimeout);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &poll, sizeof poll) != 0) return std::nullopt;

  // Reset only once the handshake is through, so failures before this point keep lengthening the
  // wait.
  attempt = 1;
  host.set_socket(true);
  host.queue_refresh();
  host.emit();
  double last_heard = host.uptime();

  for (;;) {
    auto message = ws->read();
    // Checked even when the read gave no message, so a frame that completes none still counts as a
    // sign of life.
    if (ws->take_frame_seen()) last_heard = host.uptime();
    if (!message) {
      // A read time-out is no failure: it is the regular moment to check for long silence and lost
      // pairing.
      if (message.error().kind != WsError::Kind::would_block) return std::nullopt;
      if (host.uptime() - last_heard > kLongestSilence) return std::nullopt;
      if (!host.paired()) {
        (void)ws->close();
        return std::nullopt;
      }
      continue;
    }
    last_heard = host.uptime();
    switch (message->opcode) {
      case Opcode::close:
        return std::nullopt;
      case Opcode::text:
        handle_text(host, *ws, message->data);
        break;
      default:
        break;
    }
  }
}

void reconnect_loop(Host& host) {
  unsigned attempt = 1;
  while (host.paired()) {
    if (auto error = session(host, attempt)) host.handle_engine_error(*error);
    host.set_socket(false);
    host.emit();
    // Adds 0 to 0.999 seconds: a random 2500 gives 0.5, so attempt 4 waits 4.5 seconds.
    const double jitter = double(host.random16() % 1000) / 1000.0;
    wait_while_paired(host, double(attempt) + jitter);
    // Doubled after the wait, so the base delays run 1, 2, 4 and on up to the cap.
    attempt = std::min(2 * attempt, kLongestBackOff);
  }
}

void socket_thread(Host& host, std::atomic<bool>& running) {
  for (;;) {
    if (!core::guard_thread([&host] { reconnect_loop(host); })) wait_while_paired(host, kLongestBackOff);
    running.store(false);
    // Pairing may return after the loop ended but while the flag was still set, when ensure_socket
    // would start nothing. Looking again after clearing it closes that gap; if exchange finds it
    // set, another thread has taken over and this one leaves.
    if (!host.paired() || running.exchange(true)) return;
  }
}

bool AgentHost::paired() { return agent::service().paired(); }
std::expected<json::Value, EngineError> AgentHost::call(std::string_view path, const json::Value& body) {
  return agent::service().call(path, body);
}
std::string AgentHost::base_url() { return engine::installed().base_url(); }
net::Trust AgentHost::trust() {
  net::Trust t;
  // The engine's own trust setting: the socket verifies the service exactly as its requests do.
  if (const auto& ca = engine::installed().ca_file(); !ca.empty()) t.extra_ca = ca;
  return t;
}
json::Value AgentHost::me() { return agent::me(); }
void AgentHost::queue_refresh() { agent::queue(agent::Refresh{.force = true}); }
void AgentHost::emit() { agent::emit(); }
void AgentHost::notify(const json::Value& payload) { (void)agent::state().app.emit("notify", payload); }
void AgentHost::set_socket(bool up) {
  auto& s = agent::state();
  std::lock_guard guard(s.lock);
  s.socket = up;
}
// True only for an id not in the list. Search and insert share one lock, so two callers cannot
// both see the same id as new. Beyond kRememberedAlerts the oldest id is dropped and would count
// as new again.
bool AgentHost::remember_alert(const std::string& id) {
  auto& s = agent::state();
  std::lock_guard guard(s.lock);
  if (std::find(s.alerts.begin(), s.alerts.end(), id) != s.alerts.end()) return false;
  s.alerts.push_back(id);
  if (s.alerts.size() > kRememberedAlerts) s.alerts.pop_front();
  return true;
}
void AgentHost::handle_engine_error(const EngineError& error) { (void)agent::handle_engine_error(error); }
void AgentHost::live_demand(bool active, std::optional<core::TimeStamp> expires_at) {
  monitor::live_demand(active, expires_at, std::nullopt);
}
double AgentHost::uptime() { return core::uptime_now(); }
void AgentHost::sleep(double seconds) { std::this_thread::sleep_for(millis(seconds)); }
std::uint16_t AgentHost::random16() {
  std::uint8_t bytes[2];
  if (::getentropy(bytes, sizeof bytes) != 0) core::panic(kRandomFailed);
  // The first byte is the high one: 0x12 and 0x34 give 0x1234.
  return std::uint16_t(bytes[0] << 8 | bytes[1]);
}

void ensure_socket() {
  auto& s = agent::state();
  if (!engine::is_installed()) core::panic("engine::init runs in setup");
  if (!agent::service().paired()) return;
  // The exchange lets one caller through, so repeated calls start no second thread while one runs.
  if (s.socket_thread.exchange(true)) return;
  try {
    std::thread([] {
      // Created once and never deleted, so the detached thread can use it up to the end of the
      // process.
      static AgentHost* host = new AgentHost();
      socket_thread(*host, agent::state().socket_thread);
    }).detach();
  } catch (const std::system_error&) {
    core::panic("failed to spawn thread");
  }
}

}  // namespace kestrova_app::realtime
