#include "kestrova_app/net/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrova_core/panic.hpp"
#include "kestrova_core/vault/write.hpp"

namespace kestrova_app::net {

namespace {

using Clock = std::chrono::steady_clock;

// One send or receive moves at most this many bytes.
constexpr std::size_t kLargestTransfer = INT_MAX;
// The text of a time-out or an interrupted wait.
constexpr std::string_view kNothingMoved = "nothing moved before the time-out";
// The longest host name a server name may be.
constexpr std::size_t kLongestServerName = 253;
// A buffer of records grown past this by one large message is given back once it is empty, so
// a connection that waits idle holds little.
constexpr std::size_t kKeptBuffer = 65'536;
// The TLS versions offered, on top of the system's own choices.
constexpr const char* kVersions = "-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

IoError os_error(int error_number) {
  // A time-out of SO_RCVTIMEO/SO_SNDTIMEO shows as EAGAIN; a caught signal cuts the wait short
  // with EINTR. Both mean "nothing moved this time". A quiet socket gives one every second, so
  // its text is fixed rather than looked up among the system's translated messages.
  if (error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR) {
    return {IoKind::would_block, std::string(kNothingMoved), error_number};
  }
  return {IoKind::other, kestrova_core::vault::system_error_text(error_number), error_number};
}

IoResult<std::size_t> socket_recv(int fd, std::span<std::uint8_t> buffer) {
  const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), kLargestTransfer), 0);
  if (n < 0) return std::unexpected(os_error(errno));
  return std::size_t(n);
}

IoResult<std::size_t> socket_send(int fd, std::span<const std::uint8_t> bytes, int flags = 0) {
  const ssize_t n =
      ::send(fd, bytes.data(), std::min(bytes.size(), kLargestTransfer), flags | MSG_NOSIGNAL);
  if (n < 0) return std::unexpected(os_error(errno));
  return std::size_t(n);
}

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
  unsigned char buffer[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    return text;
  }
  return std::nullopt;
}

struct AddressesDeleter {
  void operator()(addrinfo* found) const { ::freeaddrinfo(found); }
};
using Addresses = std::unique_ptr<addrinfo, AddressesDeleter>;

addrinfo stream_hints(int flags = 0) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

// getaddrinfo has no time-out of its own. A name runs through it on a thread of its own; a
// caller that stops waiting leaves the thread behind to finish and free what it found.
struct Resolution {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  int status = 0;
  addrinfo* found = nullptr;
};

std::expected<Addresses, std::string> resolve_by(const std::string& host, std::uint16_t port,
                                                 Clock::time_point deadline) {
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  const addrinfo numeric = stream_hints(AI_NUMERICHOST);
  if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0) return Addresses(found);
  auto resolution = std::make_shared<Resolution>();
  try {
    std::thread([resolution, host, service] {
      const addrinfo hints = stream_hints();
      addrinfo* answer = nullptr;
      const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &answer);
      std::lock_guard lock(resolution->mutex);
      if (resolution->abandoned) {
        if (answer) ::freeaddrinfo(answer);
        return;
      }
      resolution->status = status;
      resolution->found = answer;
      resolution->finished = true;
      resolution->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected("no thread to resolve " + host + " on");
  }
  std::unique_lock lock(resolution->mutex);
  if (!resolution->done.wait_until(lock, deadline, [&] { return resolution->finished; })) {
    resolution->abandoned = true;
    return std::unexpected("resolving " + host + " took too long");
  }
  if (resolution->status != 0) return std::unexpected("resolving " + host + ": " + ::gai_strerror(resolution->status));
  return Addresses(resolution->found);
}

// Connects to one address by `deadline`: the socket, back in blocking mode; EINPROGRESS's
// outcome or the error. ETIMEDOUT when the deadline passed first.
std::expected<Socket, int> connect_address(const addrinfo& a, Clock::time_point deadline) {
  Socket s(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
  if (s.fd() < 0) return std::unexpected(errno);
  if (::connect(s.fd(), a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno);
    pollfd p{s.fd(), POLLOUT, 0};
    int ready = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      ready = ::poll(&p, 1, int(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
      if (ready >= 0 || errno != EINTR) break;
    }
    if (ready < 0) return std::unexpected(errno);
    if (ready == 0) return std::unexpected(ETIMEDOUT);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::unexpected(errno);
    if (error != 0) return std::unexpected(error);
  }
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return s;
}

// The credentials of every TLS client: no certificate of its own; servers are checked by
// `verify_session`, not by a trust list inside them. Made once, never freed.
gnutls_certificate_credentials_t client_credentials() {
  static const gnutls_certificate_credentials_t credentials = [] {
    gnutls_certificate_credentials_t made = nullptr;
    if (gnutls_certificate_allocate_credentials(&made) < 0) kestrova_core::panic("TLS credentials cannot be made");
    return made;
  }();
  return credentials;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Socket> connect(const std::string& host, std::uint16_t port,
                              std::chrono::milliseconds timeout) {
  const addrinfo hints = stream_hints();
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
  const Addresses addresses(found);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next)
    if (auto s = connect_address(*a, Clock::now() + timeout)) return std::move(*s);
  return std::nullopt;
}

std::expected<Socket, std::pair<ConnectFailure, std::string>> connect_by(const std::string& host, std::uint16_t port,
                                                                         Clock::time_point deadline) {
  auto addresses = resolve_by(host, port, deadline);
  if (!addresses) return std::unexpected(std::pair(ConnectFailure::resolve, std::move(addresses).error()));
  std::size_t left = 0;
  for (addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next) ++left;
  int last_error = ETIMEDOUT;
  for (addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next, --left) {
    // The time left is shared among the addresses still to try, so one that never answers
    // leaves time for the next.
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto s = connect_address(*a, now + (deadline - now) / std::max<std::size_t>(left, 1));
    if (s) return std::move(*s);
    last_error = s.error();
  }
  const std::string where = host + " port " + std::to_string(port);
  if (last_error == ETIMEDOUT || Clock::now() >= deadline)
    return std::unexpected(std::pair(ConnectFailure::timed_out, "connecting to " + where + " took too long"));
  return std::unexpected(std::pair(ConnectFailure::refused, "could not connect to " + where + ": " +
                                                                 kestrova_core::vault::system_error_text(last_error)));
}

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

// The TLS session writes its records into `out`, where they wait until the socket takes them
// (so writing never blocks), and reads the socket itself, sending what it owes the server
// first. A socket that has nothing within its read time-out gives GnuTLS "try again", which
// keeps a partial record for the next call.
struct Stream::Tls {
  Tls(Socket s, std::string name, std::vector<std::string> authorities)
      : socket(std::move(s)), host(std::move(name)), extra(std::move(authorities)) {}
  ~Tls() {
    if (session) gnutls_deinit(session);
  }

  Socket socket;
  // The name or address the server's certificate must be for.
  std::string host;
  // The extra authorities trusted beside the system's store (DER).
  std::vector<std::string> extra;
  gnutls_session_t session = nullptr;
  std::string out;
  bool handshake_done = false;
  bool socket_ended = false;
  bool failed = false;
  // What the socket reported the last time it refused, and why a certificate was refused.
  std::optional<IoError> socket_error;
  std::string refusal;

  static ssize_t push(gnutls_transport_ptr_t self, const void* data, std::size_t size) {
    static_cast<Tls*>(self)->out.append(static_cast<const char*>(data), size);
    return ssize_t(size);
  }

  static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t size) {
    Tls& t = *static_cast<Tls*>(self);
    // What the connection owes the server (its handshake messages, a key update) goes out
    // before waiting for the answer.
    if (!t.handshake_done) {
      if (auto sent = t.send_all(); !sent) return t.refuse(sent.error());
    } else {
      t.send_once();
    }
    auto n = socket_recv(t.socket.fd(), {static_cast<std::uint8_t*>(data), size});
    if (!n) return t.refuse(n.error());
    if (*n == 0) t.socket_ended = true;
    return ssize_t(*n);
  }

  ssize_t refuse(const IoError& error) {
    socket_error = error;
    gnutls_transport_set_errno(session, error.kind == IoKind::would_block ? EAGAIN : (error.code ? error.code : EIO));
    return -1;
  }

  static int verify(gnutls_session_t session) {
    Tls& t = *static_cast<Tls*>(gnutls_session_get_ptr(session));
    unsigned count = 0;
    const gnutls_datum_t* presented = gnutls_certificate_get_peers(session, &count);
    std::vector<std::string_view> chain;
    for (unsigned i = 0; presented && i < count; ++i)
      chain.emplace_back(reinterpret_cast<const char*>(presented[i].data), presented[i].size);
    if (auto refused = verify_server(chain, t.host, t.extra)) {
      t.refusal = std::move(*refused);
      return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }
    return 0;
  }

  IoResult<void> send_all() {
    while (!out.empty()) {
      auto sent = socket_send(socket.fd(), {reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
      if (!sent) {
        if (sent.error().code == EINTR) continue;
        return std::unexpected(sent.error());
      }
      if (*sent == 0) return std::unexpected(IoError{IoKind::write_zero, "failed to write whole buffer"});
      out.erase(0, *sent);
    }
    if (out.capacity() > kKeptBuffer) std::string().swap(out);
    return {};
  }

  void send_once() {
    if (out.empty()) return;
    auto sent = socket_send(socket.fd(), {reinterpret_cast<const std::uint8_t*>(out.data()), out.size()},
                            MSG_DONTWAIT);
    if (sent) out.erase(0, *sent);
  }

  // Whether GnuTLS asks to be called again. It does when the socket had nothing (or took
  // nothing) this time, and also after a message of its own protocol (a TLS 1.3 session
  // ticket), which is not worth a return to the caller.
  static bool try_again(ssize_t code) { return code == GNUTLS_E_AGAIN || code == GNUTLS_E_INTERRUPTED; }

  // The socket's report of the wait that found nothing, if that is why GnuTLS stopped.
  std::optional<IoError> nothing_moved() { return std::exchange(socket_error, std::nullopt); }

  IoError protocol_failure(ssize_t code) {
    failed = true;
    if ((code == GNUTLS_E_PULL_ERROR || code == GNUTLS_E_PUSH_ERROR) && socket_error)
      return *std::exchange(socket_error, std::nullopt);
    if (socket_ended) return {IoKind::unexpected_eof, "peer closed connection without sending TLS close_notify"};
    if (!refusal.empty()) return {IoKind::invalid_data, "the server's certificate is not trusted: " + refusal};
    return {IoKind::invalid_data, gnutls_strerror(int(code))};
  }

  // Carries an unfinished handshake on as far as the socket allows, then sends what waits.
  IoResult<void> finish_pending() {
    while (!handshake_done) {
      const int r = gnutls_handshake(session);
      if (r == GNUTLS_E_SUCCESS) {
        handshake_done = true;
        break;
      }
      if (try_again(r)) {
        if (auto waited = nothing_moved()) return std::unexpected(std::move(*waited));
        continue;
      }
      if (!gnutls_error_is_fatal(r)) continue;
      (void)send_all();  // the alert, if any
      return std::unexpected(protocol_failure(r));
    }
    return send_all();
  }
};

Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

Stream Stream::plain(Socket socket) {
  Stream s;
  s.plain_.emplace(std::move(socket));
  return s;
}

std::optional<Stream> Stream::tls(Socket socket, const std::string& host, const Trust& trust) {
  const std::optional<std::string> ip = ip_literal(host);
  if (!ip && !valid_server_name(host)) return std::nullopt;
  std::vector<std::string> extra;
  if (trust.extra_ca) {
    auto read = read_authorities(*trust.extra_ca);
    if (!read) return std::nullopt;
    extra = std::move(*read);
  }
  auto t = std::make_unique<Tls>(std::move(socket), ip.value_or(host), std::move(extra));
  if (gnutls_init(&t->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0) {
    t->session = nullptr;
    return std::nullopt;
  }
  if (gnutls_set_default_priority_append(t->session, kVersions, nullptr, 0) < 0 ||
      gnutls_credentials_set(t->session, GNUTLS_CRD_CERTIFICATE, client_credentials()) < 0)
    return std::nullopt;
  // The server name goes out for names only, never for an address.
  if (!ip && gnutls_server_name_set(t->session, GNUTLS_NAME_DNS, host.data(), host.size()) < 0) return std::nullopt;
  // Time is bounded by the socket's own time-outs, never by GnuTLS's.
  gnutls_handshake_set_timeout(t->session, 0);
  gnutls_session_set_ptr(t->session, t.get());
  gnutls_session_set_verify_function(t->session, &Tls::verify);
  gnutls_transport_set_ptr(t->session, t.get());
  gnutls_transport_set_push_function(t->session, &Tls::push);
  gnutls_transport_set_pull_function(t->session, &Tls::pull);
  Stream s;
  s.tls_ = std::move(t);
  return s;
}

const Socket& Stream::socket() const { return tls_ ? tls_->socket : *plain_; }

std::optional<Socket> Stream::release() && {
  if (tls_) return std::nullopt;
  return std::exchange(plain_, std::nullopt);
}

IoResult<void> Stream::handshake() {
  if (!tls_) return {};
  return tls_->finish_pending();
}

IoResult<std::size_t> Stream::read(std::span<std::uint8_t> buffer) {
  if (!tls_) return socket_recv(plain_->fd(), buffer);
  Tls& t = *tls_;
  const std::size_t want = std::min(buffer.size(), kLargestTransfer);
  // Plaintext already decrypted comes first, without waiting for the socket.
  if (t.handshake_done && gnutls_record_check_pending(t.session) > 0) {
    const ssize_t r = gnutls_record_recv(t.session, buffer.data(), want);
    if (r >= 0) return std::size_t(r);
  }
  if (auto pending = t.finish_pending(); !pending) return std::unexpected(pending.error());
  for (;;) {
    const ssize_t r = gnutls_record_recv(t.session, buffer.data(), want);
    if (r >= 0) return std::size_t(r);  // 0: the server closed with close_notify
    if (Tls::try_again(r)) {
      if (auto waited = t.nothing_moved()) return std::unexpected(std::move(*waited));
      continue;
    }
    // A renegotiation the server asks for is declined by going on; warnings are not failures.
    if (r == GNUTLS_E_REHANDSHAKE || !gnutls_error_is_fatal(int(r))) continue;
    return std::unexpected(t.protocol_failure(r));
  }
}

IoResult<std::size_t> Stream::write(std::span<const std::uint8_t> bytes) {
  if (!tls_) return socket_send(plain_->fd(), bytes);
  Tls& t = *tls_;
  if (auto pending = t.finish_pending(); !pending) return std::unexpected(pending.error());
  const std::size_t total = std::min(bytes.size(), kLargestTransfer);
  std::size_t accepted = 0;
  // Records go to memory, so every byte is taken: a record at a time.
  while (accepted < total) {
    const ssize_t r = gnutls_record_send(t.session, bytes.data() + accepted, total - accepted);
    if (r < 0) return std::unexpected(t.protocol_failure(r));
    accepted += std::size_t(r);
  }
  // One attempt that never waits: records the socket cannot take now go out with the next
  // read, write or flush, where a lasting failure then shows.
  t.send_once();
  return accepted;
}

IoResult<void> Stream::flush() {
  if (!tls_) return {};
  Tls& t = *tls_;
  if (auto pending = t.finish_pending(); !pending) return pending;
  if (auto sent = t.send_all(); !sent) return sent;
  if (t.failed) return std::unexpected(IoError{IoKind::invalid_data, "the TLS connection failed earlier"});
  return {};
}

}  // namespace kestrova_app::net
