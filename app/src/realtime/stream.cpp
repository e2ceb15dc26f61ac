/*
 * Opens TCP connections with a bounded connect and gives one read, write and flush interface over
 * them, either plain or through OpenSSL. In the TLS form OpenSSL never touches the socket: `fill`
 * feeds received bytes into one memory buffer, and `collect` moves the records it produces to
 * `out`, from which they are sent. The handshake is no separate step; the first read, write or
 * flush carries it out. A time-out comes back as `would_block` and leaves the state in place, so
 * the caller can call again.
 */
#include "kestrova_app/realtime/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "kestrova_core/vault/write.hpp"

namespace kestrova_app::realtime {

namespace {

// One send or receive moves at most this many bytes.
constexpr std::size_t kLargestTransfer = INT_MAX;
// Bytes taken from the socket at once in the TLS form.
constexpr std::size_t kReadChunk = 16384;
// The text of a time-out or an interrupted wait.
constexpr std::string_view kNothingMoved = "nothing moved before the time-out";
// The longest host name a server name may be.
constexpr std::size_t kLongestServerName = 253;

IoError os_error(int error_number) {
  // A time-out of SO_RCVTIMEO/SO_SNDTIMEO shows as EAGAIN; a caught signal cuts the wait short
  // with EINTR. Both mean "nothing moved this time". A quiet socket gives one every second, so
  // its text is fixed rather than looked up among the system's translated messages.
  if (error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR) {
    // The raw number is kept so that `send_all` can tell EINTR, which it retries, from a time-out,
    // which it reports.
    return {IoKind::would_block, std::string(kNothingMoved), error_number};
  }
  return {IoKind::other, kestrova_core::vault::system_error_text(error_number), error_number};
}

IoResult<std::size_t> socket_recv(int fd, std::span<std::uint8_t> buffer) {
  const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), kLargestTransfer), 0);
  if (n < 0) return std::unexpected(os_error(errno));
  return std::size_t(n);
}

// May take fewer bytes than given. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE
// error; without it SIGPIPE would by default end the process.
IoResult<std::size_t> socket_send(int fd, std::span<const std::uint8_t> bytes, int flags = 0) {
  const ssize_t n =
      ::send(fd, bytes.data(), std::min(bytes.size(), kLargestTransfer), flags | MSG_NOSIGNAL);
  if (n < 0) return std::unexpected(os_error(errno));
  return std::size_t(n);
}

std::string tls_error_text() {
  // Takes the oldest queued error, then empties the queue: `SSL_get_error` looks at the same
  // queue, so leftovers could distort the next call's result.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Checks label by label, with `label` counting characters since the last dot. "a..b" fails at the
// second dot because the count is 0 there, and the 64th character of one label fails because the
// limit is 63.
bool valid_server_name(std::string_view host) {
  if (host.empty() || host.size() > kLongestServerName) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// The address text of an IP host ("127.0.0.1", "::1" or "[::1]"), or none for a name.
std::optional<std::string> ip_literal(std::string_view host) {
  std::string text(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // Sized for IPv6, so it holds either form; only the parse result matters, not the bytes.
  unsigned char buffer[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    return text;
  }
  return std::nullopt;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in `other`, so its destructor does not close the descriptor that now belongs here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Tries the resolved addresses in order and returns the first that connects, as a blocking socket.
// The time-out applies to each address and not to the name lookup: three silent addresses at 5 s
// each can take 15 s.
std::optional<Socket> connect(const std::string& host, std::uint16_t port,
                              std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
  std::optional<Socket> connected;
  for (addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
    // Non-blocking, so that `connect` returns at once with EINPROGRESS and `poll` can limit the
    // wait. Every `continue` below closes this socket through its destructor.
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (s.fd() < 0) continue;
    if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      pollfd p{s.fd(), POLLOUT, 0};
      int ready = 0;
      for (;;) {
        // Worked out anew on each pass so that signals cannot stretch the wait: with 5000 ms, a
        // signal after 2000 ms leaves 3000. The clamp to 0 matters because a negative value makes
        // `poll` wait forever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ready = ::poll(&p, 1, int(std::max<std::int64_t>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) break;
      }
      if (ready <= 0) continue;
      // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) continue;
    }
    // Back to blocking mode, since the time-outs of `set_timeouts` have no effect on a
    // non-blocking socket.
    const int flags = ::fcntl(s.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) continue;
    connected.emplace(std::move(s));
  }
  ::freeaddrinfo(found);
  return connected;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero means no
// time-out at all to the system, not an immediate return.
bool set_timeouts(const Socket& socket, std::chrono::milliseconds read,
                  std::chrono::milliseconds write) {
  auto tv = [](std::chrono::milliseconds ms) {
    timeval t{};
    t.tv_sec = ms.count() / 1000;
    t.tv_usec = (ms.count() % 1000) * 1000;
    return t;
  };
  const timeval r = tv(read), w = tv(write);
  return ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0 &&
         ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) == 0;
}

// The TLS connection works on memory buffers: records coming from the socket go into `in`,
// records it produces come out of `out_bio` and wait in `out` until the socket takes them.
struct Stream::Tls {
  explicit Tls(Socket s) : socket(std::move(s)) {}
  // `SSL_free` also frees both memory buffers, which it owns after `SSL_set_bio`; freeing them
  // here too would be a double free.
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }

  Socket socket;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;
  BIO* out_bio = nullptr;
  // Encrypted records in sending order. They must leave complete and in sequence, or the server
  // cannot decrypt what follows.
  std::string out;
  // Set by `fill` when the peer ends the TCP stream, and not reset.
  bool socket_ended = false;
  // Set by `protocol_failure`, so that `flush` can still report a failure found earlier.
  bool failed = false;

  void collect() {
    char chunk[kReadChunk];
    while (BIO_ctrl_pending(out_bio) > 0) {
      const int n = BIO_read(out_bio, chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, std::size_t(n));
    }
  }

  // Waits for the socket up to its write time-out. On an error the unsent rest stays in `out`: if
  // 3000 of 5000 bytes went, the next call starts with the remaining 2000.
  IoResult<void> send_all() {
    collect();
    while (!out.empty()) {
      auto sent = socket_send(socket.fd(), {reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
      if (!sent) {
        if (sent.error().code == EINTR) continue;
        return std::unexpected(sent.error());
      }
      if (*sent == 0) return std::unexpected(IoError{IoKind::write_zero, "failed to write whole buffer"});
      out.erase(0, *sent);
    }
    return {};
  }

  void send_once() {
    collect();
    if (out.empty()) return;
    auto sent = socket_send(socket.fd(), {reinterpret_cast<const std::uint8_t*>(out.data()), out.size()},
                            MSG_DONTWAIT);
    if (sent) out.erase(0, *sent);
  }

  IoResult<void> fill() {
    std::uint8_t chunk[kReadChunk];
    auto n = socket_recv(socket.fd(), chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      socket_ended = true;
      // From now on an empty buffer reads as the end of input instead of "try again", so OpenSSL
      // stops asking for more.
      BIO_set_mem_eof_return(in, 0);
      return {};
    }
    BIO_write(in, chunk, int(*n));
    return {};
  }

  // Once the socket has ended, the cut-off connection is the cause worth reporting, so OpenSSL's
  // own error is dropped.
  IoError protocol_failure() {
    failed = true;
    if (socket_ended) {
      ERR_clear_error();
      return {IoKind::unexpected_eof, "peer closed connection without sending TLS close_notify"};
    }
    return {IoKind::invalid_data, tls_error_text()};
  }

  // Carries an unfinished handshake on as far as the socket allows, then sends what waits.
  IoResult<void> finish_pending() {
    while (!SSL_is_init_finished(ssl)) {
      const int r = SSL_do_handshake(ssl);
      if (r == 1) break;
      const int error = SSL_get_error(ssl, r);
      if (error != SSL_ERROR_WANT_READ) {
        (void)send_all();  // the alert, if any
        return std::unexpected(protocol_failure());
      }
      // Our records must go out before waiting for input: the server answers only after it has the
      // client's first message, so reading first would just run into the time-out.
      if (auto sent = send_all(); !sent) return sent;
      if (socket_ended) return std::unexpected(protocol_failure());
      if (auto filled = fill(); !filled) return filled;
    }
    // Reached with a finished handshake too, so this also sends records left over from an earlier
    // `write`.
    return send_all();
  }
};

// Defaulted here, where `Tls` is a complete type, as destroying the `unique_ptr` to it requires.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

Stream Stream::plain(Socket socket) {
  Stream s;
  s.plain_.emplace(std::move(socket));
  return s;
}

// Only prepares the connection; nothing is sent yet, and certificate errors show at the first
// read, write or flush. The socket is taken over in any case, so it is closed when this returns
// none.
std::optional<Stream> Stream::tls(Socket socket, const std::string& host, const Trust& trust) {
  const std::optional<std::string> ip = ip_literal(host);
  if (!ip && !valid_server_name(host)) return std::nullopt;
  auto t = std::make_unique<Tls>(std::move(socket));
  t->ctx = SSL_CTX_new(TLS_client_method());
  if (!t->ctx) return std::nullopt;
  SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(t->ctx) != 1) return std::nullopt;
  if (trust.extra_ca &&
      SSL_CTX_load_verify_locations(t->ctx, trust.extra_ca->c_str(), nullptr) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  t->ssl = SSL_new(t->ctx);
  if (!t->ssl) return std::nullopt;
  t->in = BIO_new(BIO_s_mem());
  t->out_bio = BIO_new(BIO_s_mem());
  if (!t->in || !t->out_bio) {
    BIO_free(t->in);
    BIO_free(t->out_bio);
    return std::nullopt;
  }
  // Ownership of both buffers passes to `ssl` here; until this point they have to be freed by
  // hand.
  SSL_set_bio(t->ssl, t->in, t->out_bio);
  SSL_set_connect_state(t->ssl);
  // Chain verification alone would accept a valid certificate of any host, so the expected address
  // or name is set as well. A name is also sent to the server (SNI), which does not allow IP
  // addresses.
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), ip->c_str()) != 1) return std::nullopt;
  } else if (SSL_set_tlsext_host_name(t->ssl, host.c_str()) != 1 ||
             SSL_set1_host(t->ssl, host.c_str()) != 1) {
    return std::nullopt;
  }
  Stream s;
  s.tls_ = std::move(t);
  return s;
}

const Socket& Stream::socket() const { return tls_ ? tls_->socket : *plain_; }

// Returns 0 for an orderly end: the peer's close in the plain form, its close_notify in the TLS
// form. A TLS stream that ends without close_notify is an error, so truncated data is not taken
// for complete.
IoResult<std::size_t> Stream::read(std::span<std::uint8_t> buffer) {
  if (!tls_) return socket_recv(plain_->fd(), buffer);
  Tls& t = *tls_;
  const int want = int(std::min(buffer.size(), kLargestTransfer));
  // Bytes already decrypted are returned without touching the socket, which might have nothing
  // more to give.
  if (SSL_pending(t.ssl) > 0) return std::size_t(SSL_read(t.ssl, buffer.data(), want));
  if (auto pending = t.finish_pending(); !pending) return std::unexpected(pending.error());
  for (;;) {
    const int r = SSL_read(t.ssl, buffer.data(), want);
    if (r > 0) return std::size_t(r);
    const int error = SSL_get_error(t.ssl, r);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error != SSL_ERROR_WANT_READ) return std::unexpected(t.protocol_failure());
    // Answers the connection owes the server (a key update) go out before waiting for input.
    t.send_once();
    if (t.socket_ended) return std::unexpected(t.protocol_failure());
    if (auto filled = t.fill(); !filled) return std::unexpected(filled.error());
  }
}

// In the TLS form the count is what was encrypted into records, not what the socket took. Those
// bytes must not be passed again, even if they are still waiting in `out`.
IoResult<std::size_t> Stream::write(std::span<const std::uint8_t> bytes) {
  if (!tls_) return socket_send(plain_->fd(), bytes);
  Tls& t = *tls_;
  if (auto pending = t.finish_pending(); !pending) return std::unexpected(pending.error());
  if (bytes.empty()) return 0;
  const int r = SSL_write(t.ssl, bytes.data(), int(std::min(bytes.size(), kLargestTransfer)));
  if (r <= 0) return std::unexpected(t.protocol_failure());
  // One attempt that never waits: records the socket cannot take now go out with the next
  // read, write or flush, where a lasting failure then shows.
  t.send_once();
  return std::size_t(r);
}

IoResult<void> Stream::flush() {
  if (!tls_) return {};
  Tls& t = *tls_;
  if (auto pending = t.finish_pending(); !pending) return pending;
  if (auto sent = t.send_all(); !sent) return sent;
  if (t.failed) return std::unexpected(IoError{IoKind::invalid_data, "the TLS connection failed earlier"});
  return {};
}

}  // namespace kestrova_app::realtime
