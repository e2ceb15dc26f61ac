/*
 * Runs the plain and TLS forms of a stream against a WsPeer over loopback. Most tests open a
 * stream, send a newline-ended command such as echo, clean or two, and check the bytes or error
 * kind that come back. The TLS cases also show when a refusal appears: a malformed server name
 * fails as the stream is made, a certificate problem only at the flush that follows.
 */
#include "kestrova_app/net/stream.hpp"

#include <gtest/gtest.h>

#include "support/ws_peer.hpp"

using namespace std::chrono_literals;
using namespace kestrova_app::net;
using Peer = kestrova_test::WsPeer;

namespace {

// The host is used twice: as the address to connect to and, for TLS, as the name the certificate
// must hold.
Stream open_stream(const Peer& p, bool tls, const std::string& host = "127.0.0.1") {
  auto socket = connect(host, p.port(), 15s);
  EXPECT_TRUE(socket);
  EXPECT_TRUE(set_timeouts(*socket, 15s, 15s));
  if (!tls) return Stream::plain(std::move(*socket));
  auto stream = Stream::tls(std::move(*socket), host, p.trust());
  EXPECT_TRUE(stream);
  return std::move(*stream);
}

void send_line(Stream& s, std::string_view line) {
  auto n = s.write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
  // An ASSERT here leaves only this helper, so after a failure the calling test still runs on.
  ASSERT_TRUE(n) << n.error().text;
  ASSERT_EQ(*n, line.size());
  ASSERT_TRUE(s.flush());
}

// Reads until `count` bytes arrived or the stream stops giving them.
std::string read_some(Stream& s, std::size_t count) {
  std::string out;
  // The result may be longer than `count`, since one read can add up to 64 bytes. Errors and the
  // end of the stream both just cut it short, which the caller's comparison then reveals.
  while (out.size() < count) {
    std::uint8_t buffer[64];
    auto n = s.read(buffer);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buffer), *n);
  }
  return out;
}

}  // namespace

TEST(NetStream, EchoesOverBothForms) {
  for (bool tls : {false, true}) {
    Peer p(tls);
    Stream s = open_stream(p, tls);
    send_line(s, "echo\nhello\n");
    EXPECT_EQ(read_some(s, 6), "hello\n") << tls;
  }
}

TEST(NetStream, TlsChecksTheCertificateAndTheName) {
  Peer p(true);
  {
    Stream s = open_stream(p, true, "localhost");
    send_line(s, "echo\nname\n");
    EXPECT_EQ(read_some(s, 5), "name\n");
  }
  {
    // Not trusted: only the system store.
    auto socket = connect("127.0.0.1", p.port(), 15s);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(set_timeouts(*socket, 15s, 15s));
    auto s = Stream::tls(std::move(*socket), "127.0.0.1", Trust{});
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->flush());
  }
  {
    // Trusted CA, but the certificate does not name this address.
    auto socket = connect("127.0.0.1", p.port(), 15s);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(set_timeouts(*socket, 15s, 15s));
    auto s = Stream::tls(std::move(*socket), "127.0.0.2", p.trust());
    ASSERT_TRUE(s);
    auto flushed = s->flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().kind, IoKind::invalid_data);
  }
  auto socket = connect("127.0.0.1", p.port(), 15s);
  ASSERT_TRUE(socket);
  EXPECT_FALSE(Stream::tls(std::move(*socket), "bad name!", p.trust())) << "not a server name";
}

TEST(NetStream, TlsEndWithAndWithoutCloseNotify) {
  Peer p(true);
  {
    Stream s = open_stream(p, true);
    send_line(s, "clean\n");
    EXPECT_EQ(read_some(s, 4), "bye\n");
    std::uint8_t buffer[16];
    auto n = s.read(buffer);
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(*n, 0u) << "a clean TLS close is the end of the stream";
  }
  {
    Stream s = open_stream(p, true);
    send_line(s, "eof\n");
    EXPECT_EQ(read_some(s, 4), "bye\n");
    std::uint8_t buffer[16];
    auto n = s.read(buffer);
    ASSERT_FALSE(n) << "a bare TCP close is an error";
    EXPECT_EQ(n.error().kind, IoKind::unexpected_eof);
  }
}

TEST(NetStream, ReadsTimeOutAsWouldBlockAndWaitingPlaintextComesFirst) {
  for (bool tls : {false, true}) {
    Peer p(tls);
    Stream s = open_stream(p, tls);
    send_line(s, "two\n");
    // Shortened only after the setup, because the last read below has to run into this limit.
    ASSERT_TRUE(set_timeouts(s.socket(), 200ms, 15s));
    // A buffer smaller than what arrived: the rest is returned without new socket data.
    std::string got;
    // 13 bytes are "first\n" (6) plus "second\n" (7), so the 3-byte buffer needs at least five
    // reads.
    while (got.size() < 13) {
      std::uint8_t buffer[3];
      auto n = s.read(buffer);
      ASSERT_TRUE(n) << tls << ": " << n.error().text;
      got.append(reinterpret_cast<char*>(buffer), *n);
    }
    EXPECT_EQ(got, "first\nsecond\n");
    std::uint8_t buffer[16];
    auto n = s.read(buffer);
    ASSERT_FALSE(n) << tls;
    EXPECT_EQ(n.error().kind, IoKind::would_block) << tls;
  }
}

TEST(NetStream, ConnectFailsWithoutAListener) {
  // A port just released by a peer that went away refuses connections.
  std::uint16_t port = 0;
  {
    // The inner scope destroys the peer, and so frees its port, before the connect.
    Peer p(false);
    port = p.port();
  }
  EXPECT_FALSE(connect("127.0.0.1", port, 2s));
  // The .invalid top-level domain is reserved, so the lookup has nothing to find.
  EXPECT_FALSE(connect("name.invalid", 443, 2s));
}
