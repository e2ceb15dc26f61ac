#include "kestrova_app/net/http.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestrova_core/text.hpp"

using namespace std::chrono_literals;
namespace net = kestrova_app::net;
using net::Failure;

namespace {

// The client's end of a socket pair as a connection, and the server's end for the test to
// answer on: the reply can be written before the request is sent.
struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("no socket pair");
    connection.emplace(net::Connection::over(net::Stream::plain(net::Socket(fds[0])), address));
    server = fds[1];
  }
  ~Pair() { ::close(server); }

  void answer(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(server, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("the test could not answer");
      bytes.remove_prefix(std::size_t(n));
    }
  }
  void close_server_side() const { ::shutdown(server, SHUT_WR); }

  // What the client wrote so far.
  std::string received() const {
    std::string out;
    const int flags = ::fcntl(server, F_GETFL);
    ::fcntl(server, F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(server, buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
    ::fcntl(server, F_SETFL, flags);
    return out;
  }

  // One POST of "{}" and its reply read whole, its body into `body`.
  net::Reply exchange(std::string& body, std::uint64_t limit = 1024, std::chrono::milliseconds wait = 30s,
                      std::chrono::seconds stall_time = 0s, std::uint64_t stall_bytes = 0) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    net::Reply reply = net::send(*connection, {"POST", address, headers, "{}", "Kestrova/1.0.1"}, deadline);
    const auto sink = [&body](std::string_view piece) {
      body.append(piece);
      return true;
    };
    net::receive(*connection, reply, deadline,
                 {.limit = limit, .sink = sink, .stall_time = stall_time, .stall_bytes = stall_bytes});
    return reply;
  }

  net::Address address{"api.example.com", 443, "/app/public/1.0/version?x=1", "api.example.com"};
  net::Headers headers{{"Content-Type", "application/json"}, {"X-DEVICE-ID", "d"}};
  std::optional<net::Connection> connection;
  int server = -1;
};

}  // namespace

TEST(Https, SendsTheRequestAsWrittenAndRefusesLineBreaksInHeaders) {
  Pair p;
  p.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  std::string body;
  const auto reply = p.exchange(body);
  ASSERT_EQ(reply.failure, Failure::none) << reply.error_text;
  const std::string sent = p.received();
  EXPECT_EQ(sent,
            "POST /app/public/1.0/version?x=1 HTTP/1.1\r\nHost: api.example.com\r\nUser-Agent: Kestrova/1.0.1\r\n"
            "Content-Type: application/json\r\nX-DEVICE-ID: d\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(reply.request_bytes, sent.size());

  for (const std::string& value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    Pair q;
    q.headers = {{"X-DEVICE-ID", value}};
    const auto refused = net::send(*q.connection, {"POST", q.address, q.headers, "{}", "Kestrova/1.0.1"},
                                   std::chrono::steady_clock::now() + 30s);
    EXPECT_EQ(refused.failure, Failure::request);
    EXPECT_EQ(refused.request_bytes, 0u);
    EXPECT_EQ(q.received(), "") << "nothing of a refused request is sent";
  }
}

TEST(Https, RepliesAreReadByTheirFramingAndTheConnectionKeptOnlyWhenItMayBe) {
  struct Case {
    const char* what;
    std::string reply;
    bool close_after;
    std::uint16_t status;
    std::string body;
    bool reusable;
  };
  const Case cases[] = {
      {"a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", true},
      {"chunks with extensions and a trailer",
       "HTTP/1.1 429 Too Many Requests\r\nTransfer-Encoding: chunked\r\nRetry-After: 7\r\n\r\n"
       "5;name=value\r\nhello\r\n1\r\n!\r\n0\r\nRetry-After: 60\r\n\r\n",
       false, 429, "hello!", true},
      {"interim replies first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       false, 201, "ok", true},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, 200, "ok", true},
      {"no reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", true},
      {"a value continued", "HTTP/1.1 200 OK\r\nX-Long: a\r\n b\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", true},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok", false,
       200, "ok", false},
      {"until the connection closes", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 200, "all of it", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", false},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", true},
      {"bytes after the reply", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokmore", false, 200, "ok", false},
  };
  for (const auto& c : cases) {
    Pair p;
    p.answer(c.reply);
    if (c.close_after) p.close_server_side();
    std::string body;
    const auto reply = p.exchange(body);
    ASSERT_EQ(reply.failure, Failure::none) << c.what << ": " << reply.error_text;
    EXPECT_TRUE(reply.headers_done) << c.what;
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(body, c.body) << c.what;
    EXPECT_EQ(p.connection->reusable(), c.reusable) << c.what;
    EXPECT_EQ(reply.header("link"), std::nullopt) << c.what << ": only the final reply's headers";
  }

  Pair p;
  p.answer("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3\r\nretry-after:  7 \r\nTransfer-Encoding: chunked\r\n\r\n"
           "0\r\nRetry-After: 60\r\n\r\n");
  std::string body;
  EXPECT_EQ(p.exchange(body).header("Retry-After"), "7") << "the last header, never the trailer";
}

TEST(Https, BrokenOrOversizedRepliesFailWithTheirKind) {
  struct Case {
    const char* what;
    std::string reply;
    bool close_after;
    std::uint64_t limit;
    Failure failure;
    bool headers_done;
  };
  const std::string long_head = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(110'000, 'x') + "\r\n\r\n";
  const Case cases[] = {
      {"not HTTP", std::string("\x00\x17garbage that is not HTTP\xff\xfe\r\n\r\n", 31), true, 1024, Failure::protocol, false},
      {"a status that is no number", "HTTP/1.1 2x0 OK\r\n\r\n", true, 1024, Failure::protocol, false},
      {"a line that is no header", "HTTP/1.1 200 OK\r\nnot a header\r\n\r\n", true, 1024, Failure::protocol, false},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", true, 1024,
       Failure::protocol, false},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true, 1024, Failure::protocol,
       false},
      {"switching protocols unasked", "HTTP/1.1 101 Switching Protocols\r\n\r\n", true, 1024, Failure::protocol, false},
      {"a head too long", long_head, true, 1024, Failure::too_large, false},
      {"closed before any reply", "", true, 1024, Failure::receive, false},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true, 1024, Failure::receive, false},
      {"a body announced over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 4,
       Failure::too_large, true},
      {"chunks over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
       false, 4, Failure::too_large, true},
      {"a body until the close over the limit", "HTTP/1.1 200 OK\r\n\r\nhello", true, 4, Failure::too_large, true},
      {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, 1024, Failure::receive, true},
      {"a chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true, 1024,
       Failure::protocol, true},
      {"a chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", true,
       1024, Failure::protocol, true},
  };
  for (const auto& c : cases) {
    Pair p;
    p.answer(c.reply);
    if (c.close_after) p.close_server_side();
    std::string body;
    const auto reply = p.exchange(body, c.limit);
    EXPECT_EQ(reply.failure, c.failure) << c.what << ": " << reply.error_text;
    EXPECT_EQ(reply.headers_done, c.headers_done) << c.what;
    EXPECT_FALSE(reply.error_text.empty()) << c.what;
    EXPECT_FALSE(p.connection->reusable()) << c.what;
  }
}

TEST(Https, SilenceEndsAtTheDeadlineAndASlowBodyAtTheStallCheck) {
  {
    Pair p;
    std::string body;
    const auto reply = p.exchange(body, 1024, 300ms);
    EXPECT_EQ(reply.failure, Failure::timeout) << reply.error_text;
    EXPECT_GT(reply.request_bytes, 0u) << "the request was written before the wait";
    EXPECT_FALSE(reply.headers_done);
  }
  {
    Pair p;
    p.answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    std::string body;
    const auto reply = p.exchange(body, 1024, 30s, 1s, 10);
    EXPECT_EQ(reply.failure, Failure::stalled) << reply.error_text;
    EXPECT_TRUE(reply.headers_done);
    EXPECT_EQ(body, "abc");
  }
}

TEST(Https, AnIdleConnectionIsReusedOnlyForItsOriginWhileTheServerLeavesItAlone) {
  Pair p;
  p.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  std::string body;
  ASSERT_EQ(p.exchange(body).failure, Failure::none);
  EXPECT_TRUE(p.connection->reusable_for(p.address, 118s));
  EXPECT_FALSE(p.connection->reusable_for(p.address, 0s)) << "idle too long";
  net::Address other = p.address;
  other.port = 8443;
  EXPECT_FALSE(p.connection->reusable_for(other, 118s)) << "another origin";
  p.close_server_side();
  EXPECT_FALSE(p.connection->reusable_for(p.address, 118s)) << "closed by the server while idle";
}

TEST(HttpsAddress, OnlyHttpsAddressesWithAHostAndNoUserName) {
  struct Case {
    const char* url;
    std::optional<net::Address> expected;
  };
  const Case cases[] = {
      {"https://api.example.com/a/b?x=1&y", net::Address{"api.example.com", 443, "/a/b?x=1&y", "api.example.com"}},
      {"HTTPS://API.Example.com:8443", net::Address{"api.example.com", 8443, "/", "api.example.com:8443"}},
      {"https://127.0.0.1:443/x#part", net::Address{"127.0.0.1", 443, "/x", "127.0.0.1"}},
      {"https://[::1]:4443/p%20q", net::Address{"::1", 4443, "/p%20q", "[::1]:4443"}},
      {"http://api.example.com/", std::nullopt},
      {"ftp://api.example.com/", std::nullopt},
      {"https://user@api.example.com/", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://api.example.com:0/", std::nullopt},
      {"https://api.example.com:70000/", std::nullopt},
      // Blanks and line breaks in the target are escaped, never sent as they stand.
      {"https://api.example.com/a b?q=1 2", net::Address{"api.example.com", 443, "/a%20b?q=1%202", "api.example.com"}},
      {"https://api.example.com/a\r\nX: 1", net::Address{"api.example.com", 443, "/a%0D%0AX:%201", "api.example.com"}},
      {"https://api.example.com\r\nX: 1/", std::nullopt},
      {"https://api example.com/", std::nullopt},
      {"/relative", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto address = net::parse_address(c.url);
    ASSERT_EQ(address.has_value(), c.expected.has_value()) << c.url;
    if (!address) continue;
    EXPECT_EQ(address->host, c.expected->host) << c.url;
    EXPECT_EQ(address->port, c.expected->port) << c.url;
    EXPECT_EQ(address->target, c.expected->target) << c.url;
    EXPECT_EQ(address->authority, c.expected->authority) << c.url;
  }

  const std::string base = "https://kestrova.app/updates/desktop/latest.json";
  EXPECT_EQ(net::resolve_location(base, "/other/a.tar.gz"), "https://kestrova.app/other/a.tar.gz");
  EXPECT_EQ(net::resolve_location(base, "a.tar.gz"), "https://kestrova.app/updates/desktop/a.tar.gz");
  EXPECT_EQ(net::resolve_location(base, "https://cdn.example/a"), "https://cdn.example/a");
  EXPECT_EQ(net::resolve_location(base, "//cdn.example/a"), "https://cdn.example/a");
}

TEST(HttpsProxy, TheEnvironmentsProxyUnlessNoProxyNamesTheHost) {
  const net::Address name{"api.example.com", 443, "/", "api.example.com"};
  const net::Address ip{"10.1.2.3", 443, "/", "10.1.2.3"};
  const net::Address ipv6{"::1", 443, "/", "[::1]"};
  struct Case {
    const net::Address& address;
    net::ProxyEnvironment environment;
    std::optional<std::string> proxy;  // "host:port authorization", none for a direct connection
  };
  const Case cases[] = {
      {name, {"", ""}, std::nullopt},
      {name, {"proxy.local:3128", ""}, "proxy.local:3128 "},
      {name, {"http://proxy.local", ""}, "proxy.local:1080 "},
      {name, {"http://[fd00::1]:8080/", ""}, "fd00::1:8080 "},
      {name, {"http://us%65r:p%40ss@proxy.local:8080", ""},
       "proxy.local:8080 Basic " + kestrova_core::base64("user:p@ss")},
      {name, {"proxy.local:3128", "*"}, std::nullopt},
      {name, {"proxy.local:3128", "example.com"}, std::nullopt},
      {name, {"proxy.local:3128", "other.org, .EXAMPLE.com"}, std::nullopt},
      {name, {"proxy.local:3128", "api.example.com."}, std::nullopt},
      {name, {"proxy.local:3128", "ample.com,api.example"}, "proxy.local:3128 "},
      {ip, {"proxy.local:3128", "10.0.0.0/8"}, std::nullopt},
      {ip, {"proxy.local:3128", "localhost 10.1.2.3"}, std::nullopt},
      {ip, {"proxy.local:3128", "11.0.0.0/8,10.1.2.4"}, "proxy.local:3128 "},
      {ip, {"proxy.local:3128", "10.1.2.3/40"}, "proxy.local:3128 "},
      {ipv6, {"proxy.local:3128", "[::1]"}, std::nullopt},
      {ipv6, {"proxy.local:3128", "fe80::/10"}, "proxy.local:3128 "},
  };
  for (const auto& c : cases) {
    const auto proxy = net::proxy_for(c.address, c.environment);
    ASSERT_TRUE(proxy) << c.environment.proxy << ": " << proxy.error();
    ASSERT_EQ(proxy->has_value(), c.proxy.has_value()) << c.address.host << " / " << c.environment.no_proxy;
    if (*proxy) {
      EXPECT_EQ((*proxy)->host + ":" + std::to_string((*proxy)->port) + " " + (*proxy)->authorization, *c.proxy)
          << c.environment.proxy;
    }
  }
  for (const char* unusable : {"socks5://proxy.local:1080", "https://proxy.local", "http://"}) {
    const auto proxy = net::proxy_for(name, {unusable, ""});
    EXPECT_FALSE(proxy) << unusable;
  }
}
