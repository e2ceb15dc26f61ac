/*
 * Runs the client side of a WebSocket over a `net::Stream`. `handshake` sends the HTTP upgrade,
 * checks the answer and hands the stream to an `Impl`, which the wslay framer calls back for
 * bytes, masks and frames. `read` drives the framer: `on_recv` supplies bytes, the frame callbacks
 * gather a data message in `incoming`, `on_message` queues it, and `read` hands out one message
 * per call. Sending goes through the framer's queue and `on_send`. A stream failure is kept in
 * `failure`, so later reads report it again.
 */
#include "kestrova_app/realtime/websocket.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <nettle/sha1.h>
#include <wslay/wslay.h>

#include "kestrova_app/net/http.hpp"
#include "kestrova_core/random.hpp"
#include "kestrova_core/text.hpp"

namespace kestrova_app::realtime {

namespace {

// `accept_key` appends this to the key before hashing. The server does the same, so changing one
// character here would make its answers fail the check.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Set in the opcode of ping, pong and close frames.
constexpr std::uint8_t kControlBit = 0x8;
constexpr char kHex[] = "0123456789ABCDEF";

// Checks the answer head (status line and headers, without the blank line).
std::optional<std::string> check_answer(std::string_view head, std::string_view expected_accept) {
  // An answer without headers has no line break; `find` then gives npos, the whole head is the
  // status line and `rest` starts empty.
  const std::size_t line_end = head.find("\r\n");
  const std::string_view status = head.substr(0, line_end);
  // "HTTP/1.1 101" is 12 characters long, so index 12 is the one after the code: "HTTP/1.1 101
  // Switching Protocols" passes, "HTTP/1.1 1010" does not.
  if (!status.starts_with("HTTP/1.1 101") || (status.size() > 12 && status[12] != ' ')) {
    return "the server refused the upgrade: " + std::string(status.substr(0, 64));
  }
  bool upgrade = false, connection = false, accepted = false;
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "a header line without a colon";
    const std::string_view name = net::trim_blanks(line.substr(0, colon));
    const std::string_view value = net::trim_blanks(line.substr(colon + 1));
    // Assigned rather than combined, so when a header is repeated its last line decides.
    if (net::same_token(name, "upgrade")) upgrade = net::same_token(value, "websocket");
    if (net::same_token(name, "connection")) connection = net::lists_token(value, "upgrade");
    if (net::same_token(name, "sec-websocket-accept")) accepted = value == expected_accept;
    if (net::same_token(name, "sec-websocket-extensions") || net::same_token(name, "sec-websocket-protocol")) {
      return "the server chose an extension or subprotocol that was not offered";
    }
  }
  if (!upgrade || !connection) return "the answer lacks the upgrade headers";
  if (!accepted) return "Sec-WebSocket-Accept does not match the key";
  return std::nullopt;
}

}  // namespace

// Escapes control characters, space, DEL and bytes above ASCII: a space becomes "%20" and the byte
// 0xC3 becomes "%C3". This keeps line breaks in a path or host from starting a new header line.
// "%" itself passes unchanged, so text that is already encoded is not encoded twice.
std::string percent_encode_target(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c < 0x21 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += char(c);
    }
  }
  return out;
}

// Base64 of the SHA-1 digest over key and suffix, which the server must send back. The key goes in
// as its base64 text, not as the 16 raw bytes; the 20-byte digest gives 28 characters.
std::string accept_key(std::string_view key) {
  std::string input(key);
  input += kGuid;
  sha1_ctx context;
  sha1_init(&context);
  sha1_update(&context, input.size(), reinterpret_cast<const std::uint8_t*>(input.data()));
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_digest(&context, sizeof digest, digest);
  return kestrova_core::base64({reinterpret_cast<const char*>(digest), sizeof digest});
}

struct WebSocket::Impl {
  explicit Impl(net::Stream s) : stream(std::move(s)) {}
  ~Impl() {
    // Null when creating the context failed in `handshake`.
    if (ctx) wslay_event_context_free(ctx);
  }

  net::Stream stream;
  std::string early;  // bytes that came with the answer head, not yet handed to the framer
  std::size_t early_at = 0;
  wslay_event_context_ptr ctx = nullptr;
  std::deque<Message> messages;
  std::optional<net::IoError> failure;
  // Set only when the stream itself timed out; `read` clears it before each pass.
  bool would_block = false;
  // Set at every frame header, control frames included, so a long message counts as activity
  // before it is whole.
  bool frame_seen = false;
  // The data message being received. The framer is told not to buffer data messages (it would
  // keep a buffer for every fragment, which made a megabyte in one-byte fragments cost about a
  // hundred): its fragments are put together here, within kMostFragments and kLargestMessage.
  std::string incoming;
  // Frames of the current data message so far, empty ones included; the byte limit alone would not
  // stop an endless run of empty fragments.
  std::size_t fragments = 0;
  bool in_data_frame = false;
  bool too_big = false;

  // The queue must not be empty; callers check first.
  Message pop() {
    Message m = std::move(messages.front());
    messages.pop_front();
    return m;
  }

  // Supplies the framer with bytes: first those left from the handshake, then the stream's.
  // Returning -1 with WOULDBLOCK pauses the framer, which keeps its place within a frame;
  // CALLBACK_FAILURE is for errors that last.
  static ssize_t on_recv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Hand each message out as soon as it is whole instead of waiting for the read time-out.
    if (!self->messages.empty()) {
      // `would_block` stays false here because the stream did not time out; `read` finds the
      // queued message first.
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    if (self->early_at < self->early.size()) {
      const std::size_t n = std::min(len, self->early.size() - self->early_at);
      std::memcpy(buf, self->early.data() + self->early_at, n);
      self->early_at += n;
      return ssize_t(n);
    }
    auto r = self->stream.read({buf, len});
    if (r && *r > 0) return ssize_t(*r);
    if (!r && r.error().kind == net::IoKind::would_block) {
      self->would_block = true;
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    // A successful read of 0 bytes is the end of the stream, and for a WebSocket that is a failure
    // like any other.
    self->failure = r ? net::IoError{net::IoKind::other, "the server ended the stream"} : r.error();
    wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }

  static ssize_t on_send(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int,
                         void* user) {
    auto* self = static_cast<Impl*>(user);
    auto r = self->stream.write({data, len});
    if (r && *r > 0) return ssize_t(*r);
    // Nothing accepted counts as "later" rather than as a failure: the framer keeps the frame and
    // offers the rest at the next send.
    if (r || r.error().kind == net::IoKind::would_block) {
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    self->failure = r.error();
    wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }

  // The protocol requires a client to mask each frame with an unpredictable key, so the bytes come
  // from the random source.
  static int on_genmask(wslay_event_context_ptr, uint8_t* buf, size_t len, void*) {
    kestrova_core::random_bytes({buf, len});
    return 0;
  }

  // Enforces the message limits before any payload of the frame is stored. The subtraction cannot
  // wrap, since `incoming` never grows past the limit: with 10 bytes of room left, a fragment of
  // 11 sets `too_big`.
  static void on_frame_start(wslay_event_context_ptr ctx, const wslay_event_on_frame_recv_start_arg* arg,
                             void* user) {
    auto* self = static_cast<Impl*>(user);
    self->frame_seen = true;
    // Control frames (ping, pong, close) may come between fragments; the framer keeps those.
    self->in_data_frame = (arg->opcode & kControlBit) == 0;
    if (!self->in_data_frame || self->too_big) return;
    // Any other data opcode begins a new message, so leftovers of the previous one are cleared.
    if (arg->opcode != WSLAY_CONTINUATION_FRAME) {
      self->incoming.clear();
      self->fragments = 0;
    }
    // The framer has checked the frame's own length against kLargestMessage.
    if (++self->fragments > kMostFragments || arg->payload_length > kLargestMessage - self->incoming.size()) {
      // Nothing of it is kept; reading stops here and `read` closes with "message too big".
      self->too_big = true;
      self->incoming = {};
      wslay_event_shutdown_read(ctx);
    }
  }

  static void on_frame_chunk(wslay_event_context_ptr, const wslay_event_on_frame_recv_chunk_arg* arg,
                             void* user) {
    auto* self = static_cast<Impl*>(user);
    if (!self->in_data_frame || self->too_big) return;
    self->incoming.append(reinterpret_cast<const char*>(arg->data), arg->data_length);
  }

  // Called once a message is complete. Data messages take their content from `incoming`, because
  // the unbuffered framer does not supply it; control messages carry theirs in `arg`.
  static void on_message(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg,
                         void* user) {
    auto* self = static_cast<Impl*>(user);
    Message m;
    switch (arg->opcode) {
      case WSLAY_TEXT_FRAME: m.opcode = Opcode::text; break;
      case WSLAY_BINARY_FRAME: m.opcode = Opcode::binary; break;
      case WSLAY_PING: m.opcode = Opcode::ping; break;
      case WSLAY_PONG: m.opcode = Opcode::pong; break;
      case WSLAY_CONNECTION_CLOSE:
        m.opcode = Opcode::close;
        m.close_code = arg->status_code;
        break;
      default: return;
    }
    if (m.opcode == Opcode::text || m.opcode == Opcode::binary) {
      if (self->too_big) return;
      // Moves the text out and leaves `incoming` empty for the next message without copying up to
      // kLargestMessage bytes.
      m.data = std::exchange(self->incoming, {});
      self->fragments = 0;
    } else {
      m.data.assign(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
    }
    self->messages.push_back(std::move(m));
  }

  // Why the framer stopped reading. After the server's close that is the end of the
  // connection; otherwise the server broke the protocol or sent too much, and hears why
  // before we go (unless the framer has told it already).
  WsError stopped() {
    if (wslay_event_get_close_received(ctx)) return {WsError::Kind::io, "the connection is closed"};
    // Keeps a second call from queuing another close: `read` comes here again each time it is
    // called after reading has stopped.
    if (!wslay_event_get_close_sent(ctx)) {
      wslay_event_queue_close(ctx, too_big ? WSLAY_CODE_MESSAGE_TOO_BIG : WSLAY_CODE_PROTOCOL_ERROR, nullptr, 0);
      (void)send_queued();
    }
    wslay_event_shutdown_read(ctx);
    return {WsError::Kind::protocol,
            too_big ? "the server sent a message larger than allowed" : "the server broke the protocol",
            wslay_event_get_status_code_sent(ctx)};
  }

  // Sends what the framer has queued and flushes the stream; false on a lasting failure.
  bool send_queued() {
    if (wslay_event_send(ctx) != 0) return false;
    return stream.flush().has_value();
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

// The key bytes should be fresh for each connection, as the accept check ties the answer to them.
// Any stream error ends the attempt, a time-out included, so the stream's time-outs bound each
// wait. The stream is consumed in every case and closes on failure.
std::expected<WebSocket, std::string> WebSocket::handshake(net::Stream stream, std::string_view host,
                                                           std::string_view path,
                                                           const std::array<std::uint8_t, 16>& key_bytes) {
  const std::string key = kestrova_core::base64({reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size()});
  std::string request = "GET " + percent_encode_target(path) + " HTTP/1.1\r\nHost: " +
                        percent_encode_target(host) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::size_t written = 0;
  while (written < request.size()) {
    auto n = stream.write({reinterpret_cast<const std::uint8_t*>(request.data()) + written,
                           request.size() - written});
    if (!n) return std::unexpected("sending the upgrade request: " + n.error().text);
    if (*n == 0) return std::unexpected(std::string("sending the upgrade request: nothing accepted"));
    written += *n;
  }
  // A TLS `write` may leave records waiting; without this flush the request could stay here while
  // we wait for its answer.
  if (auto flushed = stream.flush(); !flushed) {
    return std::unexpected("sending the upgrade request: " + flushed.error().text);
  }

  std::string answer;
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    std::uint8_t chunk[2048];
    auto n = stream.read(chunk);
    if (!n) return std::unexpected("reading the upgrade answer: " + n.error().text);
    if (*n == 0) return std::unexpected(std::string("the server closed before answering"));
    // The blank line may be split between two reads, so the search steps back 3 bytes: if 2048
    // bytes end in "\r\n\r" and "\n" comes next, it starts at 2045 and finds the match.
    const std::size_t searched = answer.size() >= 3 ? answer.size() - 3 : 0;
    answer.append(reinterpret_cast<const char*>(chunk), *n);
    head_end = answer.find("\r\n\r\n", searched);
    if (head_end == std::string::npos && answer.size() > kLargestAnswerHead) {
      return std::unexpected(std::string("the upgrade answer is too long"));
    }
  }
  // The check in the loop skips the read that completes the head, so a head that grew past the
  // limit in that same read is caught here.
  if (head_end > kLargestAnswerHead) return std::unexpected(std::string("the upgrade answer is too long"));
  if (auto wrong = check_answer(std::string_view(answer).substr(0, head_end), accept_key(key))) {
    return std::unexpected(*wrong);
  }

  // On the heap because the framer keeps this address as its `user` pointer; it stays valid when
  // the WebSocket is moved.
  auto impl = std::make_unique<Impl>(std::move(stream));
  // The server may send its first frames together with the answer; dropping them would lose
  // messages and leave the framer out of step.
  impl->early = answer.substr(head_end + 4);
  const wslay_event_callbacks callbacks{Impl::on_recv,        Impl::on_send,        Impl::on_genmask,
                                        Impl::on_frame_start, Impl::on_frame_chunk, nullptr,
                                        Impl::on_message};
  if (wslay_event_context_client_init(&impl->ctx, &callbacks, impl.get()) != 0) {
    return std::unexpected(std::string("out of memory"));
  }
  wslay_event_config_set_no_buffering(impl->ctx, 1);
  // Unbuffered, the framer checks each frame against this; the message as a whole is ours.
  wslay_event_config_set_max_recv_msg_length(impl->ctx, kLargestMessage);
  return WebSocket(std::move(impl));
}

// Returns queued messages first, then a stored failure, then the reason reading stopped.
// `would_block` is the one error after which the connection can go on; the caller just reads
// again.
std::expected<Message, WsError> WebSocket::read() {
  Impl& s = *impl_;
  if (!s.messages.empty()) return s.pop();
  if (s.failure) return std::unexpected(WsError{WsError::Kind::io, s.failure->text});
  if (!wslay_event_get_read_enabled(s.ctx)) return std::unexpected(s.stopped());
  for (;;) {
    s.would_block = false;
    const int received = wslay_event_recv(s.ctx);
    // Pongs and close replies go out now, whatever came in.
    const bool sent = s.send_queued();
    // Messages come before any error, so what arrived just ahead of a failure or close is still
    // delivered; the error follows on a later call.
    if (!s.messages.empty()) return s.pop();
    if (s.failure) return std::unexpected(WsError{WsError::Kind::io, s.failure->text});
    if (received != 0 || !wslay_event_get_read_enabled(s.ctx)) return std::unexpected(s.stopped());
    if (!sent) return std::unexpected(WsError{WsError::Kind::io, "sending to the server failed"});
    if (s.would_block) return std::unexpected(WsError{WsError::Kind::would_block, "no data"});
    // A short read: the framer stopped in the middle of a frame and wants the rest.
  }
}

// Reports and resets the mark, so each call covers only the time since the previous one.
bool WebSocket::take_frame_seen() { return std::exchange(impl_->frame_seen, false); }

// True does not mean that the server has the text: a frame the socket could not take stays queued
// and goes out with a later send or read.
bool WebSocket::send_text(std::string_view text) {
  wslay_event_msg msg{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  if (wslay_event_queue_msg(impl_->ctx, &msg) != 0) return false;
  return impl_->send_queued();
}

// Queues a close without a status code (0) and does not stop reading, so the server's own close
// can still arrive through `read`.
bool WebSocket::close() {
  if (wslay_event_queue_close(impl_->ctx, 0, nullptr, 0) != 0) return false;
  return impl_->send_queued();
}

}  // namespace kestrova_app::realtime
