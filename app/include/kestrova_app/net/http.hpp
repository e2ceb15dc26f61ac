// HTTPS exchanges (HTTP/1.1) on the program's own TLS stream: the engine's calls to the
// service and the updater's downloads.
//
// A `Connection` is one TLS connection to an origin, made directly or through the tunnel of
// the proxy the environment names (https_proxy, all_proxy, no_proxy). `send` writes one
// request on it and reads the head of the final reply (interim 1xx replies are skipped);
// `receive` then reads the body into a sink, with a size cap. Everything ends by one deadline:
// resolving, connecting, the TLS handshake, writing and reading. Nothing is ever sent twice:
// a kept-alive connection that died fails the exchange; the caller decides whether to repeat
// it. Redirects are the caller's to follow.
//
//   net::Reply reply;
//   auto connection = net::Connection::open(*address, {.trust = trust}, deadline, reply);
//   if (connection) reply = net::send(*connection, {"POST", *address, headers, body, agent}, deadline);
//   if (reply.failure == net::Failure::none) net::receive(*connection, reply, deadline, body_options);
//   if (connection->reusable()) keep(std::move(*connection));
//
// A connection is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_app/net/stream.hpp"

namespace kestrova_app::net {

using Deadline = std::chrono::steady_clock::time_point;
using Headers = std::vector<std::pair<std::string, std::string>>;

// An https address taken apart.
struct Address {
  // A name, or an IP address (IPv6 without brackets).
  std::string host;
  std::uint16_t port = 443;
  // The path and query as written; "/" for none.
  std::string target;
  // The host (IPv6 in brackets) and the port when it is not 443: the Host header.
  std::string authority;
};

// The parts of an absolute https address; nullopt for any other scheme, an address without a
// host or with a user name, and text that is not an address.
std::optional<Address> parse_address(std::string_view url);

// `location` (a Location header: absolute or relative) read against the address `base`;
// nullopt when it cannot be.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

// Whether two header names (or tokens) are the same, ASCII letters compared without case.
bool same_token(std::string_view a, std::string_view b);

// `text` without the blanks (spaces and tabs) around it, as header values are read.
std::string_view trim_blanks(std::string_view text);

// Whether a comma-separated header value (Connection, Transfer-Encoding) lists `token`.
bool lists_token(std::string_view value, std::string_view token);

// The proxy settings of the environment, as curl and most programs read them.
struct ProxyEnvironment {
  // https_proxy (or HTTPS_PROXY), else all_proxy (or ALL_PROXY); empty for none.
  std::string proxy;
  // no_proxy (or NO_PROXY): names, domains (".example.com" or "example.com"), IP addresses,
  // CIDR ranges, or "*", separated by commas or blanks.
  std::string no_proxy;
};

// The proxy settings of this process's environment.
ProxyEnvironment proxy_environment();

// An HTTP proxy that tunnels to the origin with CONNECT.
struct Proxy {
  std::string host;
  std::uint16_t port = 1080;
  // The Proxy-Authorization value ("Basic …") when the proxy's address has a user name.
  std::string authorization;
};

// The proxy for `address` under `environment`: none when none is set or no_proxy names the
// host. An error text for a proxy address that cannot be used (only http:// proxies are).
std::expected<std::optional<Proxy>, std::string> proxy_for(const Address& address, const ProxyEnvironment& environment);

// Why an exchange ended without a whole reply.
enum class Failure : std::uint8_t {
  none,
  // The request cannot be sent as given: not an https address, a header with a line break.
  request,
  // The server's (or the proxy's) name has no address.
  resolve,
  // No address of the server (or the proxy) took the connection.
  connect,
  // The proxy refused the tunnel (`proxy_status` says how) or did not answer as a proxy.
  proxy,
  // The TLS handshake failed, the check of the server's certificate included.
  tls,
  // The deadline passed.
  timeout,
  // The connection failed while the request was written.
  send,
  // The connection failed, or the server closed it, before the reply was read whole.
  receive,
  // The reply is not HTTP/1.x as spoken here.
  protocol,
  // The reply's head or body is larger than allowed.
  too_large,
  // The body's sink refused it.
  sink,
  // The body came slower than allowed.
  stalled,
};

// What came of an exchange so far.
struct Reply {
  Failure failure = Failure::none;
  // What went wrong, for people; empty without a failure.
  std::string error_text;
  // Bytes of the request written to the server's connection.
  std::uint64_t request_bytes = 0;
  // Whether the head of the final reply was read.
  bool headers_done = false;
  // The final reply's status and headers (names as the server wrote them), once read.
  std::uint16_t status = 0;
  Headers headers;
  // The proxy's answer to CONNECT: its status, 0 without a proxy or without an answer.
  long proxy_status = 0;

  // The last value of header `name` (compared without case), blanks trimmed.
  std::optional<std::string> header(std::string_view name) const;
};

struct ConnectOptions {
  Trust trust;
  // Go directly, whatever the environment names.
  bool no_proxy = false;
  // Sent to a proxy with CONNECT.
  std::string user_agent;
};

// One request.
struct Request {
  std::string_view method;
  const Address& address;
  const Headers& headers;
  // Sent with its Content-Length; a GET without one sends none.
  std::string_view body;
  std::string_view user_agent;
};

// Where a body goes and what it may cost.
struct BodyOptions {
  // The largest body taken; a longer one (or one announced longer) is `too_large`.
  std::uint64_t limit = 0;
  // Takes the body piece by piece; false stops the exchange (`sink`).
  std::function<bool(std::string_view)> sink;
  // A body slower than `stall_bytes` a second over `stall_time` is `stalled`; no check when 0.
  std::chrono::seconds stall_time{0};
  std::uint64_t stall_bytes = 0;
};

class Connection {
 public:
  // A connection to `address`'s origin that has finished its TLS handshake, directly or
  // through a proxy's tunnel; none when it cannot be made by `deadline`, with the failure in
  // `reply`.
  static std::optional<Connection> open(const Address& address, const ConnectOptions& options, Deadline deadline,
                                        Reply& reply);
  // A connection on a stream already open to `address`'s origin (the tests speak HTTP on one
  // end of a socket pair).
  static Connection over(Stream stream, const Address& address);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Whether it can carry another request to `address`'s origin: its last reply was read whole
  // and kept it open, it has been idle for less than `max_idle`, and the server has neither
  // closed it nor sent anything unasked since.
  bool reusable_for(const Address& address, std::chrono::seconds max_idle) const;
  // Whether its last reply was read whole and kept it open.
  bool reusable() const;

  struct State;

 private:
  friend Reply send(Connection&, const Request&, Deadline);
  friend void receive(Connection&, Reply&, Deadline, const BodyOptions&);
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Writes `request` on `connection` and reads the head of its final reply.
Reply send(Connection& connection, const Request& request, Deadline deadline);

// Reads the body of the reply whose head `send` read into `options.sink`; `reply` takes the
// failure, if any. A reply to a request whose body is not read leaves the connection unusable.
void receive(Connection& connection, Reply& reply, Deadline deadline, const BodyOptions& options);

}  // namespace kestrova_app::net
