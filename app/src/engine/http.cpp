/*
 * Posts a request over HTTPS and reports how far it got. post takes an idle connection for the
 * address from the pool or opens a new one, sends and receives under one deadline, and gives the
 * connection back if it can be used again. On a failure classify_failure judges whether the
 * request may have reached the service, which decides whether the engine may treat it as not done.
 */
#include "kestrova_app/engine/http.hpp"

#include <mutex>

namespace kestrova_app::engine {
namespace {

// A kept-alive connection idle this long is closed rather than used again: servers close
// theirs after a while, and a request on one that is closing fails.
constexpr std::chrono::seconds kLongestIdle{118};
// Idle connections kept at most; calls from several threads at once each need one.
constexpr std::size_t kIdleConnections = 4;

}  // namespace

// The order of the checks matters: received headers prove that the service was reached, and a
// proxy answer such as 407 (407 / 100 = 4) means the tunnel was never opened. What remains
// uncertain counts as reached.
Delivery classify_failure(net::Failure failure, std::uint64_t request_size, bool headers_done, long proxy_status) {
  if (headers_done) return Delivery::reply_not_read;
  if (proxy_status != 0 && proxy_status / 100 != 2) return Delivery::not_reached;
  switch (failure) {
    case net::Failure::request:
    case net::Failure::resolve:
    case net::Failure::connect:
      return Delivery::not_reached;
    case net::Failure::timeout:
      // A timeout before the first request byte went out cannot have reached the service.
      return request_size == 0 ? Delivery::not_reached : Delivery::reached;
    default:
      return Delivery::reached;
  }
}

net::Trust trust_of(const std::filesystem::path& ca_file) {
  net::Trust trust;
  if (!ca_file.empty()) trust.extra_ca = ca_file;
  return trust;
}

// Idle connections, the most recently used last.
struct HttpAgent::Pool {
  std::mutex mutex;
  std::vector<net::Connection> idle;

  std::optional<net::Connection> take(const net::Address& address) {
    std::lock_guard lock(mutex);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (!it->reusable_for(address, kLongestIdle)) continue;
      net::Connection found = std::move(*it);
      // A reverse iterator's base lies one past its element, so the next one's base is the element
      // itself.
      idle.erase(std::next(it).base());
      return found;
    }
    return std::nullopt;
  }

  void give_back(net::Connection connection) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(connection));
    // A fifth connection pushes out the front one, the longest unused.
    if (idle.size() > kIdleConnections) idle.erase(idle.begin());
  }
};

HttpAgent::HttpAgent(HttpOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

HttpAgent::~HttpAgent() = default;

HttpExchange HttpAgent::post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body) {
  HttpExchange exchange;
  // One deadline covers opening, sending and receiving together, not each step.
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  net::Reply reply;
  std::optional<net::Connection> connection;
  const auto address = net::parse_address(url);
  if (!address) {
    reply.failure = net::Failure::request;
    reply.error_text = "not an https address: " + url;
  } else if ((connection = pool_->take(*address))) {
    exchange.new_connections = 0;
  } else {
    connection = net::Connection::open(
        *address, {.trust = trust_of(options_.ca_file), .no_proxy = options_.no_proxy, .user_agent = options_.user_agent},
        deadline, reply);
    exchange.new_connections = connection ? 1 : 0;
  }
  if (connection) {
    reply = net::send(*connection, {"POST", *address, headers, body, options_.user_agent}, deadline);
    net::receive(*connection, reply, deadline,
                 {.limit = kBodyLimit, .sink = [&exchange](std::string_view piece) {
                    exchange.body.append(piece);
                    return true;
                  }});
    if (connection->reusable()) pool_->give_back(std::move(*connection));
  }

  exchange.failure = reply.failure;
  // Filled in even when the body failed later, so the engine can still see a status such as 426.
  if (reply.headers_done) {
    exchange.status = reply.status;
    exchange.retry_after = reply.header("Retry-After");
  }
  if (reply.failure != net::Failure::none) {
    exchange.delivery = classify_failure(reply.failure, reply.request_bytes, reply.headers_done, reply.proxy_status);
    exchange.error_text = std::move(reply.error_text);
  }
  return exchange;
}

}  // namespace kestrova_app::engine
