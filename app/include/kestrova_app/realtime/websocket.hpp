// A websocket client over a realtime `Stream`.
//
// `WebSocket::handshake` sends the upgrade request for a path (percent-encoded, so a path that
// came from the service can never add header lines) and checks the server's answer: status
// 101, the upgrade tokens and the Sec-WebSocket-Accept digest of our key; extensions and
// subprotocols are refused. Bytes the server sent right behind its answer are the start of the
// first frames and are kept. After that, `read` hands out whole messages: text, binary, and
// the control frames as they come (pings are answered, a close is answered, all by the client
// itself). Client frames are masked. A message larger than 1 MiB or in more than 4,096
// fragments, or a frame the protocol forbids, fails the connection with the matching close code
// instead of growing memory: one message costs at most its own bytes, however it is cut up.
//
//   auto ws = WebSocket::handshake(std::move(stream), "example.com:8443", "/socket?t=1", key);
//   auto message = ws->read();          // fails with would_block after the read time-out
//   ws->send_text(R"({"data":{},"type":"hello"})");
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kestrova_app/net/stream.hpp"

namespace kestrova_app::realtime {

// The largest message the client will hold, and the most fragments it may come in.
inline constexpr std::size_t kLargestMessage = 1 << 20;
inline constexpr std::size_t kMostFragments = 4096;
// The largest answer head to an upgrade request.
inline constexpr std::size_t kLargestAnswerHead = 8192;

enum class Opcode : std::uint8_t { text, binary, ping, pong, close };

struct Message {
  Opcode opcode = Opcode::text;
  std::string data;
  std::uint16_t close_code = 0;  // for a close: the peer's code, 0 without one
};

struct WsError {
  enum class Kind : std::uint8_t {
    would_block,  // no data within the read time-out
    io,           // the stream failed or ended
    protocol,     // the peer broke the protocol; a close with `close_code` was sent
  };
  Kind kind = Kind::io;
  std::string text;
  std::uint16_t close_code = 0;
};

// The request target with every byte below 0x21, 0x7F and every byte from 0x80 written as %XX.
std::string percent_encode_target(std::string_view path);

// Base64 of the SHA-1 digest of the key followed by the protocol's GUID.
std::string accept_key(std::string_view key);

class WebSocket {
 public:
  // Runs the client handshake for `path` on `stream`; `host` is the Host header (the
  // authority as written) and `key` the 16 random bytes of Sec-WebSocket-Key. The failure's
  // text says what was wrong.
  static std::expected<WebSocket, std::string> handshake(net::Stream stream, std::string_view host,
                                                         std::string_view path,
                                                         const std::array<std::uint8_t, 16>& key);

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The next message. Replies the client owes (pong, close) are sent on the way.
  std::expected<Message, WsError> read();
  // Whether any frame began to arrive since the last call.
  bool take_frame_seen();
  // Sends a text message; false when it could not be sent.
  bool send_text(std::string_view text);
  // Sends a close frame without a code; false when it could not be sent.
  bool close();

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova_app::realtime
