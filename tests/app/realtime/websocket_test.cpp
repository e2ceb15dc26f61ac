/*
 * Runs the websocket client against a peer on the loopback address, with the request path choosing
 * what the peer does. Peer::open wraps a connected socket in a plain or TLS stream and hands it to
 * the handshake, giving back the connection or the error text. Most tests then pull messages
 * through next, which polls past would-block results until a message or a real failure comes. The
 * silent server test connects by hand, because it needs a short read time-out and the would-block
 * result itself.
 */
#include "kestrova_app/realtime/websocket.hpp"

#include <gtest/gtest.h>

#include "support/ws_peer.hpp"

using namespace std::chrono_literals;
using namespace kestrova_app::realtime;
using namespace kestrova_app::net;

namespace {

constexpr std::array<std::uint8_t, 16> kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The raw peer, and websocket connections to it.
struct Peer : kestrova_test::WsPeer {
  using WsPeer::WsPeer;

  // The tls flag has to agree with how the peer was constructed, as in Peer p(true) with
  // open(path, true).
  std::expected<WebSocket, std::string> open(std::string_view path, bool tls = false) {
    auto socket = connect("127.0.0.1", port(), 15s);
    EXPECT_TRUE(socket);
    EXPECT_TRUE(set_timeouts(*socket, 15s, 15s));
    std::optional<Stream> stream;
    if (tls) {
      stream = Stream::tls(std::move(*socket), "127.0.0.1", trust());
    } else {
      stream = Stream::plain(std::move(*socket));
    }
    auto ws = WebSocket::handshake(std::move(*stream), "127.0.0.1:" + std::to_string(port()), path, kKey);
    return ws;
  }
};

// The next message that is not a would-block poll.
std::expected<Message, WsError> next(WebSocket& ws) {
  // A read that times out reports would_block and leaves the connection usable, so it is tried
  // again, with no limit on the number of polls.
  for (;;) {
    auto m = ws.read();
    if (m || m.error().kind != WsError::Kind::would_block) return m;
  }
}

}  // namespace

TEST(WebSocketClient, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketClient, TargetsArePercentEncoded) {
  // The carriage return and line feed become %0D%0A, so text in a target cannot end the request
  // line and add a header of its own. Characters such as ?, = and : are kept.
  EXPECT_EQ(percent_encode_target("/s?ticket=a b\r\nX-Evil: 1"), "/s?ticket=a%20b%0D%0AX-Evil:%201");
  // The two bytes of the accented letter are encoded one by one. 0x7F is encoded too, while 0x21,
  // the first character after the space, is kept.
  EXPECT_EQ(percent_encode_target("/caf\xC3\xA9\x7F\x21"), "/caf%C3%A9%7F!");
  Peer p;
  auto ws = p.open("/target?ticket=a\r\nHost: evil");
  ASSERT_TRUE(ws) << ws.error();
  auto m = next(*ws);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "/target?ticket=a%0D%0AHost:%20evil");
}

TEST(WebSocketClient, RefusedOrWrongAnswersFailTheHandshake) {
  Peer p;
  for (const char* path : {"/bad-accept", "/extension", "/refuse"}) {
    auto ws = p.open(path);
    EXPECT_FALSE(ws) << path;
  }
}

TEST(WebSocketClient, FramesThatCameWithTheAnswerOrByteByByteArriveWhole) {
  for (bool tls : {false, true}) {
    Peer p(tls);
    {
      auto ws = p.open("/early", tls);
      ASSERT_TRUE(ws) << ws.error();
      // Bytes read past the end of the handshake reply belong to the first frame. If they were
      // dropped with the reply, this message would be lost.
      auto m = next(*ws);
      ASSERT_TRUE(m) << m.error().text;
      EXPECT_EQ(m->opcode, Opcode::text);
      EXPECT_EQ(m->data, R"({"type":"hello"})");
    }
    {
      auto ws = p.open("/split", tls);
      ASSERT_TRUE(ws) << ws.error();
      auto first = next(*ws);
      auto second = next(*ws);
      ASSERT_TRUE(first) << tls << first.error().text;
      ASSERT_TRUE(second) << tls << second.error().text;
      EXPECT_EQ(first->data, R"({"type":"hello"})");
      EXPECT_EQ(second->data, R"({"type":"second"})");
    }
  }
}

TEST(WebSocketClient, ClientFramesAreMaskedAndEchoed) {
  Peer p(true);
  auto ws = p.open("/echo", true);
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE(ws->send_text(R"({"data":{"userIds":[]},"type":"live.subscribe"})"));
  auto m = next(*ws);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->opcode, Opcode::text) << "an unmasked frame would have been answered with a close";
  EXPECT_EQ(m->data, R"({"data":{"userIds":[]},"type":"live.subscribe"})");
  // Closing does not end reading: the peer's own close frame still arrives as a message
  // afterwards.
  ASSERT_TRUE(ws->close());
  auto closed = next(*ws);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->opcode, Opcode::close);
}

TEST(WebSocketClient, PingsAreAnsweredAndFragmentsJoined) {
  Peer p;
  {
    auto ws = p.open("/ping");
    ASSERT_TRUE(ws) << ws.error();
    auto ping = next(*ws);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, Opcode::ping);
    // The test sends nothing between the two reads, so the pong must come from the client itself.
    // The peer then reports on that pong as text.
    auto verdict = next(*ws);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->data, "pong True True");
  }
  {
    auto ws = p.open("/fragmented");
    ASSERT_TRUE(ws) << ws.error();
    auto ping = next(*ws);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, Opcode::ping) << "a control frame between fragments";
    auto whole = next(*ws);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->data, R"({"type":"whole"})");
  }
}

TEST(WebSocketClient, ClosesWithAndWithoutACode) {
  Peer p;
  const std::pair<const char*, std::uint16_t> cases[] = {{"/close-code", 4001}, {"/close-nocode", 0}};
  for (const auto& [path, code] : cases) {
    auto ws = p.open(path);
    ASSERT_TRUE(ws) << ws.error();
    auto m = next(*ws);
    ASSERT_TRUE(m) << path;
    EXPECT_EQ(m->opcode, Opcode::close) << path;
    EXPECT_EQ(m->close_code, code) << path;
  }
}

TEST(WebSocketClient, OversizeAndForbiddenFramesFailWithTheirCloseCode) {
  Peer p;
  // The client finds these failures itself, so read returns an error carrying the close code
  // instead of a close message. A server must not mask its frames, hence 1002 for /masked; 1009
  // means the message is too big.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"/oversize", 1009},
      {"/masked", 1002},
      // The frame layer gives up on a control frame over 125 bytes with a close without a code.
      {"/long-ping", 1005}};
  for (const auto& [path, code] : cases) {
    auto ws = p.open(path);
    ASSERT_TRUE(ws) << ws.error();
    auto m = next(*ws);
    ASSERT_FALSE(m) << path;
    EXPECT_EQ(m.error().kind, WsError::Kind::protocol) << path;
    EXPECT_EQ(m.error().close_code, code) << path;
    EXPECT_FALSE(ws->read()) << path << ": the connection stays failed";
  }
}

TEST(WebSocketClient, WhatOneMessageMayCostIsBoundedFragmentsIncluded) {
  Peer p;
  struct Case {
    std::size_t count;
    std::size_t size;
    std::uint16_t close_code;  // 0: the message arrives whole
  };
  // The number of fragments and the total size are limited separately. With kMostFragments + 1
  // pieces of one byte the count alone breaks the rule; two pieces of kLargestMessage / 2 + 1 each
  // fit alone but together pass the limit.
  const Case cases[] = {
      {kMostFragments, kLargestMessage / kMostFragments, 0},  // the largest message there may be
      {kMostFragments + 1, 1, 1009},                          // a fragment too many
      {2, kLargestMessage / 2 + 1, 1009},                      // a byte too many, over fragments
      {1, kLargestMessage, 0},
  };
  for (const auto& c : cases) {
    const std::string path = "/fragments?count=" + std::to_string(c.count) + "&size=" + std::to_string(c.size);
    auto ws = p.open(path);
    ASSERT_TRUE(ws) << ws.error();
    auto m = next(*ws);
    if (c.close_code == 0) {
      ASSERT_TRUE(m) << path << ": " << m.error().text;
      EXPECT_EQ(m->opcode, Opcode::text);
      EXPECT_EQ(m->data, std::string(c.count * c.size, 'x')) << path;
      continue;
    }
    ASSERT_FALSE(m) << path;
    EXPECT_EQ(m.error().kind, WsError::Kind::protocol) << path;
    EXPECT_EQ(m.error().close_code, c.close_code) << path;
    EXPECT_FALSE(ws->read()) << path << ": the connection stays failed";
  }
}

TEST(WebSocketClient, ASilentServerGivesWouldBlockAfterTheReadTimeOut) {
  Peer p;
  auto socket = connect("127.0.0.1", p.port(), 15s);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(set_timeouts(*socket, 200ms, 15s));
  auto ws = WebSocket::handshake(Stream::plain(std::move(*socket)), "127.0.0.1", "/silent", kKey);
  ASSERT_TRUE(ws) << ws.error();
  for (int i = 0; i < 2; ++i) {
    // This reads directly, because next would loop for ever on a silent peer. The second round
    // shows that a time-out does not fail the connection.
    auto m = ws->read();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, WsError::Kind::would_block);
  }
}
