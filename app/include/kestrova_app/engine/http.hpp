// The blocking HTTPS client of the engine, on the program's own HTTPS exchanges (net/http.hpp).
//
// Connections are kept alive: idle ones are kept in a small pool and reused, so a run of calls
// to the service pays for one TLS handshake. Every exchange has one overall time-out,
// verifies the server against the system's trust store (plus an optional extra CA file),
// never follows a redirect and caps the reply body at 4 MiB. Replies of every HTTP status are
// replies; only a failure to get one is a transport failure, classified by whether the
// request may have reached the service.
//
// One post is one attempt: a kept-alive connection that dies before the reply fails the
// exchange instead of carrying the request again on a fresh one (the caller decides whether
// to repeat it). Only the service's reply counts: the answer of a proxy to CONNECT and the
// trailers after a chunked body are never read as its status or headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_app/net/http.hpp"

namespace kestrova_app::engine {

// The largest reply body read, in bytes.
inline constexpr std::size_t kBodyLimit = 4'194'304;

// What became of a request that did not end with a whole reply.
enum class Delivery {
  // The final headers arrived but the body could not be read (or was too large).
  reply_not_read,
  // No reply; the request may have reached the service.
  reached,
  // No reply; the request cannot have reached the service.
  not_reached,
};

// From the failure, the bytes of request sent, whether final headers arrived and a proxy's
// answer to CONNECT (its status, 0 without a proxy): a request that could not be sent as given,
// resolving and connecting failures and a tunnel the proxy refused did not reach, nor did a
// time-out before any request byte was sent; every other failure did (a failed TLS handshake
// too).
Delivery classify_failure(net::Failure failure, std::uint64_t request_size, bool headers_done, long proxy_status);

struct HttpOptions {
  std::string user_agent;
  std::chrono::milliseconds timeout{20'000};
  // Extra trusted CA certificates (PEM), beside the system store; empty for none.
  std::filesystem::path ca_file;
  // Ignore proxies named by the environment.
  bool no_proxy = false;
};

// One POST and what came of it.
struct HttpExchange {
  // What went wrong; `none` when a whole reply was read.
  net::Failure failure = net::Failure::none;
  // Set when there is a failure.
  Delivery delivery = Delivery::reached;
  // The failure's text.
  std::string error_text;
  // The final HTTP status when the headers arrived, else 0.
  std::uint16_t status = 0;
  // The last `Retry-After` header of the final reply, blanks trimmed; never a trailer's.
  std::optional<std::string> retry_after;
  // The reply body (complete only without a failure).
  std::string body;
  // Connections opened for this exchange: 0 when a kept-alive one served it.
  long new_connections = 0;
};

class HttpAgent {
 public:
  explicit HttpAgent(HttpOptions options);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // POSTs `body` to `url` with these headers, beside Host, User-Agent and Content-Length.
  // Safe to call from several threads at once.
  HttpExchange post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                    std::string_view body);

 private:
  struct Pool;
  HttpOptions options_;
  std::unique_ptr<Pool> pool_;
};

// The one trust setting of the program's HTTPS requests: the system's store plus the
// certificates in `ca_file` (PEM; none when empty).
net::Trust trust_of(const std::filesystem::path& ca_file);

}  // namespace kestrova_app::engine
