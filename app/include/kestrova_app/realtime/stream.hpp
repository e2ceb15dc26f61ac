// The byte stream under the realtime websocket: a TCP socket, plain or with TLS.
//
// `connect` resolves a host, connects with a time-out and sets the socket's read and write
// time-outs; `Stream::plain` or `Stream::tls` then wraps the socket. Both forms offer the same
// blocking read, write and flush, so the websocket layer does not know which one it runs on.
// A read that finds no data within the socket's read time-out fails with `would_block`, which
// the session treats as a poll that found nothing.
//
//   auto socket = realtime::connect("example.com", 443, 15s);
//   auto stream = realtime::Stream::tls(std::move(*socket), "example.com", trust);
//   stream->write(bytes); stream->flush(); stream->read(buffer);
//
// The TLS form verifies the server against the system's certificate store (plus an extra CA
// file when the build names one), checks the host name or IP address, sends the host name as
// SNI and offers TLS 1.3 and 1.2. Dropping a stream closes the socket without a TLS close.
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

namespace kestrova_app::realtime {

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

// Sets the socket's read and write time-outs; false when the system refuses.
bool set_timeouts(const Socket& socket, std::chrono::milliseconds read,
                  std::chrono::milliseconds write);

// Where TLS servers are verified: the system's store, and an extra CA file when given.
struct Trust {
  std::optional<std::filesystem::path> extra_ca;
};

class Stream {
 public:
  static Stream plain(Socket socket);
  // The TLS form for `host` (a name or an IP address). None when the host is not a valid
  // server name or the TLS client cannot be made. The handshake runs with the first write,
  // read or flush.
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

  const Socket& socket() const;

  struct Tls;

 private:
  Stream() = default;
  std::optional<Socket> plain_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace kestrova_app::realtime
