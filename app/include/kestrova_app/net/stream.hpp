// The program's byte streams to servers: a TCP socket, plain or with TLS (GnuTLS, the TLS
// library the web views' network code loads too). The realtime websocket and the HTTPS client
// both run on it.
//
// `connect` resolves a host, connects with a time-out and sets the socket's read and write
// time-outs; `Stream::plain` or `Stream::tls` then wraps the socket. Both forms offer the same
// blocking read, write and flush, so the layer above does not know which one it runs on. A
// read that finds no data within the socket's read time-out fails with `would_block`, which
// the websocket session treats as a poll that found nothing; the socket's time-outs can be
// changed at any time to wait for less or more.
//
//   auto socket = net::connect("example.com", 443, 15s);
//   auto stream = net::Stream::tls(std::move(*socket), "example.com", trust);
//   stream->write(bytes); stream->flush(); stream->read(buffer);
//
// The TLS form verifies the server against the system's certificate store (plus an extra CA
// file when the build names one, see net/trust.hpp), checks the host name or IP address, sends
// the host name as SNI and offers TLS 1.3 and 1.2. Written bytes are accepted at once and go
// out as the socket takes them (with MSG_NOSIGNAL: a peer that went away never raises SIGPIPE).
// Dropping a stream closes the socket without a TLS close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova_app/net/trust.hpp"

namespace kestrova_app::net {

enum class IoKind : std::uint8_t {
  would_block,     // no data within the read time-out (or a signal cut the wait short)
  unexpected_eof,  // the TLS peer closed the socket without a close notification
  write_zero,      // the socket accepted no bytes
  invalid_data,    // a TLS protocol failure
  other,
};

struct IoError {
  IoKind kind = IoKind::other;
  std::string text;
  int code = 0;  // the system's error number, when the system reported one
};

template <class T>
using IoResult = std::expected<T, IoError>;

// An open socket, closed when dropped.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Resolves `host` and connects to its addresses in order, each attempt bounded by `timeout`;
// the first that connects is used. None when resolution fails or no address connects.
std::optional<Socket> connect(const std::string& host, std::uint16_t port,
                              std::chrono::milliseconds timeout);

// What became of a connection attempt that must end by a deadline.
enum class ConnectFailure : std::uint8_t { resolve, refused, timed_out };

// Resolves `host` and connects to its addresses in order, all of it by `deadline` (a resolver
// that does not answer in time is left behind); the socket is blocking, without time-outs.
// The failure comes with its text.
std::expected<Socket, std::pair<ConnectFailure, std::string>> connect_by(
    const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// Sets the socket's read and write time-outs; false when the system refuses.
bool set_timeouts(const Socket& socket, std::chrono::milliseconds read,
                  std::chrono::milliseconds write);

class Stream {
 public:
  static Stream plain(Socket socket);
  // The TLS form for `host` (a name or an IP address). None when the host is not a valid
  // server name, the extra CA file cannot be read or the TLS client cannot be made. The
  // handshake runs with `handshake` or the first write, read or flush.
  static std::optional<Stream> tls(Socket socket, const std::string& host, const Trust& trust);

  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Bytes placed into `buffer`; 0 at the end of the stream.
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer);
  // How many of `bytes` were accepted.
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes);
  // Sends everything written so far.
  IoResult<void> flush();
  // Carries the TLS handshake as far as the socket allows (nothing for the plain form); a
  // `would_block` failure leaves it to go on with the next call.
  IoResult<void> handshake();

  const Socket& socket() const;
  // The socket of a plain stream, taken out of it (a tunnel through a proxy becomes a TLS
  // stream this way); none for the TLS form.
  std::optional<Socket> release() &&;

  struct Tls;

 private:
  Stream() = default;
  std::optional<Socket> plain_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace kestrova_app::net
