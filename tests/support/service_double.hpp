// The service double (tests/service/double.py) run from C++ tests: the backend service on a
// loopback port over TLS, with a certificate authority made for this run, a control API to
// script it and read what it received, and ports that fail at the transport level.
//
//   kestrova_test::ServiceDouble service;                 // started, ready to answer
//   engine = make_engine(service.base_url(), service.ca_file());
//   auto code = service.pairing_code();                   // a fresh, single-use code
//   service.script("/device/public/1.0/register", {{"kind", "status"}, {"status", 426}});
//   ... exercise the engine ...
//   auto seen = service.wait_for_requests(2);             // both answered, in order
//   EXPECT_EQ(seen[1].header("Idempotency-Key"), seen[0].header("Idempotency-Key"));
//
// The double is one process per object: it starts in the constructor and stops in the
// destructor (its standard input is closed, then it is terminated), so a test that dies
// leaves nothing behind. Every call that cannot reach the double, or that the double refuses,
// throws std::runtime_error with the reason. Uses no test framework, so benchmarks can link it.
//
// What the double serves on base_url() (all POST with a JSON body, answered with the envelope
// {code, message, content, errors{messageKey, errorCode}}): every path of the application's
// service calls, checked as the service checks them (device headers, bearer token, the
// idempotency key of every path that is not read-only, the members of each body). Same key and
// body: the stored reply again; same key while the first request is still held: 409 "40002"
// (or 503 "90006" with the setting "pending": "503") with Retry-After; same key with another
// path or body: 422 "40003". Pairing codes work once, for 180 seconds of the double's clock;
// refresh tokens rotate (the old pair stops working). GET /captcha/mobile is the challenge
// page, GET /updates/desktop/latest.json the update manifest, any other GET below /updates/ the
// local file that the "files" setting maps that path to, GET /realtime/socket?ticket=...
// the realtime websocket (a ticket from /realtime/public/1.0/ticket works once).
//
// Faults, scripted per path ("*" matches every path) and used up in order, one per request:
//   {"kind": "status", "status": 500, "code": "90004", "key": "...", "message": "..."}
//   {"kind": "status", "status": 429, "retryAfter": 7}     any error envelope, any Retry-After
//   {"kind": "pending", "variant": "409" | "503"}          the busy answers with Retry-After
//   {"kind": "size", "size": 4194304}                       a success envelope of exactly N bytes
//   {"kind": "raw", "status": 200, "body": "<html>", "contentType": "text/html"}
//   {"kind": "reset"}                                       reset the connection, no reply
//   {"kind": "hold", "seconds": 30}                         keep the request in progress until
//                                                           release_held() or the time is up
//   {"kind": "cut", "bytes": 1000}                          (files below /updates/) the head with the
//                                                           whole length, the first bytes, then close
//   {"kind": "stall", "bytes": 1000, "seconds": 30}         the same, then nothing until released
// Members every fault may carry: "perform": true (carry out and store the request first, then
// answer the fault: {"kind": "reset", "perform": true} is "commit then reset"), "style":
// "http" | "envelope" (how the error travels), "headers": {name: value}, "retryAfter".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_core/json.hpp"

namespace kestrova_test {

using kestrova_core::json::Value;

// One request as the double received it.
struct ReceivedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;   // the body as text (invalid UTF-8 replaced)
  // How it was answered: {"status", "size", "body" (the reply's text when at most 64 KiB),
  // "outcome"} where outcome is "performed", "replayed", "refused" (with "key"),
  // "fault:<kind>" or "<performed|replayed>+fault:<kind>"; {"outcome": "held"} while a hold
  // fault keeps it; null while unanswered.
  Value reply;

  // The value of the first header with that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The body read as JSON (null when it is not JSON).
  Value json() const;
};

class ServiceDouble {
 public:
  struct Options {
    // Failures answered as HTTP 200 whose envelope carries the status, instead of the status.
    bool envelope_style = false;
    // More arguments for double.py.
    std::vector<std::string> arguments;
  };

  // Starts the double and waits (up to 60 s) for its ready line.
  ServiceDouble();
  explicit ServiceDouble(const Options& options);
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  // "https://127.0.0.1:<port>", without a trailing "/".
  const std::string& base_url() const { return base_url_; }
  // The PEM file of the run's CA; nothing else trusts it.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // "wss://127.0.0.1:<port>/realtime/socket".
  const std::string& websocket_url() const { return websocket_url_; }
  // "http://127.0.0.1:<port>" of the control API.
  const std::string& control_url() const { return control_url_; }
  // The whole ready line.
  const Value& ready() const { return ready_; }

  // Ports that fail at the transport level (fault_url gives "https://127.0.0.1:<port>"):
  //   "refused"           nobody listens: the connection is refused
  //   "connect_timeout"   the connection's handshake is never answered: connecting times out
  //   "silent"            accepts and never sends a byte: the TLS handshake never ends
  //   "reset_at_connect"  accepts and resets at once, before any request
  //   "not_tls"           answers plain text at once: the TLS handshake fails
  //   "tls_silent"        completes TLS, reads the request, never answers
  //   "reset"             completes TLS, reads the request, resets the connection
  //   "stall"             completes TLS, reads the request, sends headers, then stalls
  //   "garbage"           completes TLS, reads the request, answers bytes that are not HTTP
  //   "trailer"           completes TLS, reads the request, answers 429 "service.busy" with
  //                       "Retry-After: 7" in chunks whose trailer says "Retry-After: 60"
  //   "trailer_only"      the same without the header: only the trailer names a wait
  std::uint16_t fault_port(std::string_view mode) const;
  std::string fault_url(std::string_view mode) const;

  // One call of the control API: method, path ("/faults") and JSON body; answers the reply.
  Value control(std::string_view method, std::string_view path,
                const Value& body = Value::object()) const;

  // Scripts a fault for the next `times` requests to `path` (see above).
  void script(std::string_view path, Value fault, int times = 1) const;
  // Forgets every scripted fault and releases held requests.
  void clear_faults() const;
  // Lets every held request go on.
  void release_held() const;

  // The received requests from number `since` (0 = the first) on, optionally of one path.
  std::vector<ReceivedRequest> requests(std::size_t since = 0, std::string_view path = {}) const;
  // Waits until at least `count` requests (of `path`, when given) have been answered; answers
  // all of them. Throws when they do not arrive within `limit`.
  std::vector<ReceivedRequest> wait_for_requests(
      std::size_t count, std::string_view path = {},
      std::chrono::seconds limit = std::chrono::seconds(60)) const;
  void clear_requests() const;
  // Actions carried out, in order, each {"path", "device", "key"}: a replay adds none.
  Value actions() const;
  // Every secret of the run: pairing codes, access and refresh tokens, realtime tickets,
  // captcha tokens handed out, and the device keys it was sent (for tests that check that no
  // log holds one in the clear).
  std::vector<std::string> secrets() const;
  // Members, devices (with registration and updates), sessions, batches, calibrations,
  // headphones, faults and settings.
  Value state() const;

  // A fresh pairing code for a new member of the default family. `request` may hold "user"
  // (members replacing those of the default record, e.g. {"acceptance": {"required": true}}),
  // "member" (an existing member's id), "holder" ({"displayName", "email"}: a new family) and
  // "lifetime" (seconds, 180 by default).
  std::string pairing_code(const Value& request = Value::object()) const;
  // Moves the double's clock (code and token expiry, demand times) forward.
  void advance_clock(std::chrono::seconds by) const;
  // Changes settings: "envelope" ("http" | "envelope"), "pending" ("409" | "503"),
  // "retryAfter", "accessLifetime" (seconds), "captcha" ("any" | "issued"), "version" (the
  // content of the version reply), "manifest" (null answers 204), "files" ({path below
  // "/updates/": the local file served there}), "liveDemand"
  // ({"active", "expiresIn"} or null: the demand of every live reply), "ticketPath" (the
  // socket path the ticket reply names), "sendReady" (send "ready" on a new socket),
  // "expiryText" (a text sent as accessExpiresAt instead of the expiry) and
  // "socketHeartbeat" (seconds between pings on the socket; null: none).
  void configure(const Value& settings) const;

  // The realtime socket: sends a message ({"type", "data"}) or a raw text to every open
  // connection; closes them with a code, with a close frame without a code, or with a reset.
  void push(const Value& message) const;
  void push_text(std::string_view text) const;
  void close_sockets(std::optional<int> code) const;
  void reset_sockets() const;
  void ping_sockets() const;
  // The texts clients sent on the socket, in order, each {"connection", "text", "json"}.
  // Waits until at least `count` messages have arrived and `opened` connections were opened.
  Value socket_messages(std::size_t count = 0, std::size_t opened = 0,
                        std::chrono::seconds limit = std::chrono::seconds(60)) const;

 private:
  // Ends the double and closes its pipes.
  void stop();
  // Ends the double and throws, with its standard error, from the constructor.
  [[noreturn]] void abandon(const std::string& why);
  std::string log() const;

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int log_ = -1;
  Value ready_;
  std::string base_url_;
  std::filesystem::path ca_file_;
  std::string websocket_url_;
  std::string control_url_;
  std::uint16_t control_port_ = 0;
};

}  // namespace kestrova_test
