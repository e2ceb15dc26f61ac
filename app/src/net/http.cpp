/*
 * Speaks HTTP/1.x over TLS: Connection::open() connects, through a CONNECT tunnel when a proxy
 * applies, and finishes the handshake; send() writes a request and reads the final reply's head;
 * receive() hands the body to a sink. They run in that order on one Connection, whose State
 * carries the unread bytes, the body's framing and the `ready` flag between calls. send() clears
 * `ready`, and receive() sets it again after a whole reply on a kept connection, so a failure in
 * between leaves the connection closed to further requests. Network waits after connecting are cut
 * to an absolute deadline, and a Fault carries a failure up to the Reply.
 */
#include "kestrova_app/net/http.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kestrova_core/text.hpp"

namespace kestrova_app::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kHttpsPort = 443;
// curl's, and so most programs', port of a proxy address that names none.
constexpr std::uint16_t kProxyPort = 1080;
// The longest head of one reply (status line and headers), and of a chunked body's trailers.
constexpr std::size_t kLongestHead = 102'400;
// The longest line that announces a chunk (its size and extensions).
constexpr std::size_t kLongestChunkLine = 4'096;
// Bytes taken from the connection at once.
constexpr std::size_t kReadChunk = 16'384;
// A read buffer grown past this by one large reply is given back once the reply is read, so a
// connection that waits idle holds little.
constexpr std::size_t kKeptBuffer = 65'536;
// A reply with this status ends at its head.
constexpr std::uint16_t kNoContent = 204;
// Has no body either, even when its head states a Content-Length.
constexpr std::uint16_t kNotModified = 304;
// After this status the bytes are no longer HTTP, so send() treats it as a failure.
constexpr std::uint16_t kSwitchingProtocols = 101;

// A failure on its way up: the kind callers branch on, and a text for people. It is copied into
// the Reply at the outermost call.
struct Fault {
  Failure failure;
  std::string text;
};

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using Uri = std::unique_ptr<GUri, UriUnref>;

// ASCII only and independent of the locale, as header names, schemes and host names need.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower_char);
  return out;
}

// Whether `text` may stand in a request's head: no line breaks, no NUL.
bool fits_a_line(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Copies the text because the parser wants a terminating NUL, which a view need not have. Null
// means the text is not an address.
Uri parse_uri(std::string_view text, GUriFlags flags) {
  const std::string owned(text);
  // A NUL inside would end the text early for the parser; such an address is not one.
  if (owned.find('\0') != std::string::npos) return nullptr;
  return Uri(g_uri_parse(owned.c_str(), flags, nullptr));
}

// GLib reports -1 when the address names no port. Port 0 and ports above 65535 cannot be connected
// to and make the whole address unusable.
std::optional<std::uint16_t> port_of(GUri* uri, std::uint16_t default_port) {
  const int port = g_uri_get_port(uri);
  if (port < 0) return default_port;
  if (port == 0 || port > 65535) return std::nullopt;
  return std::uint16_t(port);
}

// The host as it stands in Host and CONNECT lines. "::1" with port 8443 gives "[::1]:8443", since
// the brackets keep the address's colons apart from the port's; "api.test" with port 443 stays
// "api.test".
std::string authority_of(const std::string& host, std::uint16_t port) {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != kHttpsPort) out += ":" + std::to_string(port);
  return out;
}

// The 4 or 16 bytes of an IP address text (IPv6 in brackets or not); none for a name.
std::optional<std::string> address_bytes(std::string_view text) {
  std::string owned(text);
  if (owned.size() >= 2 && owned.front() == '[' && owned.back() == ']') owned = owned.substr(1, owned.size() - 2);
  // Sixteen bytes hold either family, and the length of the returned string tells which one it
  // was.
  unsigned char bytes[16];
  if (inet_pton(AF_INET, owned.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 4);
  if (inet_pton(AF_INET6, owned.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 16);
  return std::nullopt;
}

// Whether the address `host` lies in the CIDR range `range` ("10.0.0.0/8", "fd00::/8").
bool in_range(const std::string& host, std::string_view range) {
  const auto slash = range.find('/');
  const auto base = address_bytes(range.substr(0, slash));
  // The sizes differ when one is IPv4 and the other IPv6, and such a pair does not match.
  if (!base || base->size() != host.size()) return false;
  const std::string_view digits = range.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  // At most three digits get here, so the conversion cannot overflow.
  const unsigned bits = unsigned(std::atoi(std::string(digits).c_str()));
  if (bits > host.size() * 8) return false;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((unsigned(std::uint8_t(host[i / 8])) & mask) != (unsigned(std::uint8_t((*base)[i / 8])) & mask)) return false;
  }
  return true;
}

// Whether no_proxy's list names `host`.
bool bypassed(const std::string& host, std::string_view list) {
  const std::string name = lower(host);
  const auto address = address_bytes(name);
  std::size_t at = 0;
  while (at < list.size()) {
    // Commas, blanks and tabs all separate entries, so two in a row give an empty entry, which is
    // passed over.
    const std::size_t end = std::min(list.find_first_of(", \t", at), list.size());
    std::string_view entry = list.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Addresses are compared as bytes, so two spellings of one IPv6 address are equal. The
    // `continue` keeps an address from being matched against a domain by its ending.
    if (address) {
      if (entry.find('/') != std::string_view::npos ? in_range(*address, entry) : address_bytes(entry) == address)
        return true;
      continue;
    }
    if (entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    const std::string domain = lower(entry);
    if (domain.empty()) continue;
    // The dot check keeps matches to whole labels: "corp.test" covers itself and "api.corp.test",
    // but not "mycorp.test", where a "y" stands before the domain. An entry written ".corp.test"
    // has lost its dot above and acts the same.
    if (name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                           name[name.size() - domain.size() - 1] == '.'))
      return true;
  }
  return false;
}

// The lower-case name wins. A variable set to nothing counts as unset, so the upper-case one is
// still looked at.
const char* env(const char* lower_name, const char* upper_name) {
  const char* value = std::getenv(lower_name);
  if (!value || !*value) value = std::getenv(upper_name);
  return value && *value ? value : nullptr;
}

std::chrono::milliseconds wait_left(Clock::time_point until) {
  // A socket time-out of 0 would mean "never": the last millisecond is waited for whole.
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()),
                  std::chrono::milliseconds(1));
}

// A head: the status line and the headers of one reply.
struct Head {
  // 0 makes send() plan to close the connection after the reply.
  int minor_version = 1;
  std::uint16_t status = 0;
  // In the order received, with repeated names kept as separate entries.
  Headers headers;
};

// The head in `text` (its lines without the blank line that ends it).
std::expected<Head, std::string> parse_head(std::string_view text) {
  Head head;
  bool first = true;
  // Takes one line per turn. A line may end in "\r\n" or in "\n" alone, and the last may lack its
  // line break.
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // "HTTP/1.1 200 OK"; the reason may be missing.
      if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[7] < '0' || line[7] > '9' || line[8] != ' ' ||
          (line.size() > 12 && line[12] != ' '))
        return std::unexpected("the reply is not HTTP/1.x");
      // In "HTTP/1.1 200 OK" the status stands at positions 9 to 11, and the length check above
      // guarantees they exist.
      for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::unexpected("the reply's status is not a number");
        head.status = std::uint16_t(head.status * 10 + (line[i] - '0'));
      }
      head.minor_version = line[7] - '0';
      continue;
    }
    if (line.find('\0') != std::string_view::npos) return std::unexpected("the reply's head holds a NUL");
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A value continued on the next line.
      if (head.headers.empty()) return std::unexpected("the reply's head starts with a continued line");
      // The continued part is joined to the last header's value with one space.
      head.headers.back().second += " " + std::string(trim_blanks(line));
      continue;
    }
    // The name must be non-empty and have no blanks around it, so "Name : x" is refused instead of
    // read as a header with a different name.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || trim_blanks(line.substr(0, colon)).size() != colon)
      return std::unexpected("the reply's head holds a line that is not a header");
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
  }
  // Still set when there was no line at all, so no status was read.
  if (first) return std::unexpected("the reply is empty");
  return head;
}

// Digits only, with no sign or blanks. The largest number of 19 digits still fits into 64 bits, so
// the loop cannot overflow.
std::optional<std::uint64_t> read_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) value = value * 10 + std::uint64_t(c - '0');
  return value;
}

std::optional<std::uint64_t> read_hex(std::string_view text) {
  // Fifteen hex digits are 60 bits, so the value cannot overflow. "1a" gives 1 * 16 + 10 = 26.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const char l = lower_char(c);
    if (l >= '0' && l <= '9')
      value = value * 16 + std::uint64_t(l - '0');
    else if (l >= 'a' && l <= 'f')
      value = value * 16 + std::uint64_t(l - 'a' + 10);
    else
      return std::nullopt;
  }
  return value;
}

}  // namespace

// How the body of the reply whose head was read ends.
enum class Framing : std::uint8_t { none, length, chunked, until_close };

// What one connection keeps between calls. send() fills in the framing, the length and keep_alive,
// and receive() relies on them for the same reply.
struct Connection::State {
  explicit State(Stream s) : stream(std::move(s)) {}

  Stream stream;
  // The service this connection speaks to, even when a proxy carries it. reusable_for() compares
  // it with the next address.
  std::string host;
  std::uint16_t port = 0;
  // Bytes read from the connection and not yet used.
  std::string buffer;
  Framing framing = Framing::none;
  // Has a meaning only with Framing::length.
  std::uint64_t length = 0;
  // The reply being read leaves the connection open.
  bool keep_alive = false;
  // Ready for a request: just opened, or its last reply read whole with the connection kept.
  bool ready = false;
  // When the last reply was read whole, or when the connection was made.
  Clock::time_point idle_since = Clock::now();

  // Reads more of the connection into `buffer`, waiting until `until` at most: how many bytes
  // came, 0 when the server closed the connection.
  std::expected<std::size_t, Fault> fill(Clock::time_point until, std::string_view what) {
    char chunk[kReadChunk];
    for (;;) {
      // Checked on each turn, because a read that would block comes back here and the clock
      // decides whether to go on.
      if (Clock::now() >= until) return std::unexpected(Fault{Failure::timeout, std::string(what) + " took too long"});
      const auto wait = wait_left(until);
      if (!set_timeouts(stream.socket(), wait, wait))
        return std::unexpected(Fault{Failure::receive, std::string(what) + ": the socket refused its time-out"});
      auto n = stream.read({reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk});
      if (n) {
        // Appended behind what is still unread, so a head or a line that arrives in pieces grows
        // until it is complete.
        buffer.append(chunk, *n);
        return *n;
      }
      if (n.error().kind == IoKind::would_block) continue;
      return std::unexpected(Fault{Failure::receive, std::string(what) + ": " + n.error().text});
    }
  }

  // Writes all of `bytes` and sends them by `deadline`, counting into `written`.
  std::expected<void, Fault> write_all(std::string_view bytes, Deadline deadline, std::uint64_t& written,
                                       Failure failure) {
    // Counts this call's own progress, while `written` adds up over several calls for one request.
    std::size_t done = 0;
    for (;;) {
      if (Clock::now() >= deadline) return std::unexpected(Fault{Failure::timeout, "sending the request took too long"});
      const auto wait = wait_left(deadline);
      if (!set_timeouts(stream.socket(), wait, wait))
        return std::unexpected(Fault{failure, "sending the request: the socket refused its time-out"});
      IoResult<void> sent;
      // Two stages share the loop: writing until all bytes are taken, then flushing what the
      // stream may still hold. If either would block, it is tried again from where it stood.
      if (done < bytes.size()) {
        auto n = stream.write({reinterpret_cast<const std::uint8_t*>(bytes.data()) + done, bytes.size() - done});
        if (n) {
          done += *n;
          // Counted as soon as the stream takes the bytes, so a later failure still shows that
          // part of the request may have gone.
          written += *n;
          continue;
        }
        sent = std::unexpected(n.error());
      } else {
        sent = stream.flush();
        if (sent) return {};
      }
      if (sent.error().kind != IoKind::would_block)
        return std::unexpected(Fault{failure, "sending the request: " + sent.error().text});
    }
  }

  // Reads up to the end of a head (the blank line) and takes it out of `buffer`.
  std::expected<Head, Fault> read_head(Deadline deadline, Failure failure) {
    // Where the search for line breaks goes on, so a head that comes in many pieces is not
    // searched from the start each time.
    std::size_t scanned = 0;
    for (;;) {
      // Anything else than HTTP is refused as soon as it shows, not after a whole head.
      const std::size_t shown = std::min<std::size_t>(buffer.size(), 5);
      // Compares as much as has come: "HT" is checked against "HT", and an empty buffer passes.
      if (buffer.compare(0, shown, std::string_view("HTTP/").substr(0, shown)) != 0)
        return std::unexpected(Fault{failure, "the reply is not HTTP"});
      for (std::size_t at = buffer.find('\n', scanned); at != std::string::npos; at = buffer.find('\n', at + 1)) {
        // A blank line: "\n\n" or "\n\r\n".
        const std::size_t next = at + 1;
        std::size_t end = std::string::npos;
        if (next < buffer.size() && buffer[next] == '\n') end = next + 1;
        if (next + 1 < buffer.size() && buffer[next] == '\r' && buffer[next + 1] == '\n') end = next + 2;
        if (end == std::string::npos) continue;
        // The buffer is then longer than the limit as well, so the size check after the loop
        // reports it.
        if (end > kLongestHead) break;
        // Parsed before the erase, since the view points into the buffer. The part passed ends
        // with the last header's line break and leaves out the blank line.
        auto head = parse_head(std::string_view(buffer).substr(0, next));
        if (!head) return std::unexpected(Fault{failure, std::move(head).error()});
        // What follows the blank line stays in the buffer as the first bytes of the body or of the
        // next reply.
        buffer.erase(0, end);
        return std::move(*head);
      }
      // A line break at the very end may still be followed by the blank line.
      scanned = buffer.size() >= 2 ? buffer.size() - 2 : 0;
      if (buffer.size() > kLongestHead)
        return std::unexpected(Fault{Failure::too_large, "the reply's head is longer than " +
                                                            std::to_string(kLongestHead) + " bytes"});
      auto n = fill(deadline, "waiting for the reply");
      if (!n) return std::unexpected(std::move(n).error());
      // An empty buffer here means the server closed without answering at all, which the text
      // tells apart from a head cut short.
      if (*n == 0)
        return std::unexpected(Fault{Failure::receive, buffer.empty() ? "the server closed the connection without a reply"
                                                                       : "the server closed the connection inside the reply's head"});
    }
  }

  // A line of a chunked body without its line break.
  std::expected<std::string, Fault> read_line(Deadline deadline, std::size_t longest) {
    for (;;) {
      // Bytes that came together with the head or with an earlier chunk are used before the
      // connection is read again.
      const std::size_t at = buffer.find('\n');
      if (at != std::string::npos) {
        std::string line = buffer.substr(0, at);
        buffer.erase(0, at + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Bounds how much is gathered while no line break comes.
      if (buffer.size() > longest) return std::unexpected(Fault{Failure::protocol, "a line of the chunked body is too long"});
      auto n = fill(deadline, "reading the reply's body");
      if (!n) return std::unexpected(std::move(n).error());
      if (*n == 0) return std::unexpected(Fault{Failure::receive, "the server closed the connection inside the reply's body"});
    }
  }
};

// Reads a reply's body piece by piece into the sink, with the limit and the stall check.
class BodyReader {
 public:
  // Keeps references to the state and the options, so both must outlive the reader. The first
  // stall window starts here and not at the first byte.
  BodyReader(Connection::State& state, Deadline deadline, const BodyOptions& options)
      : state_(state), deadline_(deadline), options_(options), window_start_(Clock::now()) {}

  // Hands over up to `count` bytes (until the connection closes when `to_close`).
  std::expected<void, Fault> take(std::uint64_t count, bool to_close = false) {
    while (count > 0) {
      // What the buffer holds is handed over first, so the connection is read just when more is
      // needed.
      if (state_.buffer.empty()) {
        auto n = fill();
        if (!n) return std::unexpected(std::move(n).error());
        if (*n == 0) {
          // For a body that ends with the connection the close is the normal end. Any other body
          // has been cut short.
          if (to_close) return {};
          return std::unexpected(Fault{Failure::receive, "the server closed the connection inside the reply's body"});
        }
        continue;
      }
      // No more than `count`, so bytes that belong to the next chunk line or the trailers stay in
      // the buffer.
      const std::size_t piece = std::size_t(std::min<std::uint64_t>(count, state_.buffer.size()));
      // The piece is a view into the buffer, so the sink must be done with it before the erase on
      // the next line.
      if (auto given = give(std::string_view(state_.buffer).substr(0, piece)); !given) return given;
      state_.buffer.erase(0, piece);
      count -= piece;
    }
    return {};
  }

  // Used both for a whole announced length before reading and for each piece, which covers bodies
  // that announce nothing.
  std::expected<void, Fault> check_length(std::uint64_t more) const {
    if (received_ + more > options_.limit) return std::unexpected(too_large());
    return {};
  }

  // Waits for more of the body, looking at its pace at the end of each stall window.
  std::expected<std::size_t, Fault> fill() {
    for (;;) {
      const bool watched = options_.stall_time.count() > 0;
      // Wakes at the end of the stall window even when the deadline is far off, because a silent
      // server would otherwise not be looked at until then.
      const auto until = watched ? std::min(deadline_, window_start_ + options_.stall_time) : deadline_;
      auto n = state_.fill(until, "reading the reply's body");
      if (watched && Clock::now() >= window_start_ + options_.stall_time) {
        // The pace is judged over the whole window: 100 bytes a second over 30 s asks for 3000
        // bytes, however unevenly they came. A window that passes is followed by a fresh one.
        if (window_bytes_ < options_.stall_bytes * std::uint64_t(options_.stall_time.count()))
          return std::unexpected(Fault{Failure::stalled, "the reply came slower than " + std::to_string(options_.stall_bytes) +
                                                             " bytes a second for " +
                                                             std::to_string(options_.stall_time.count()) + " s"});
        window_start_ = Clock::now();
        window_bytes_ = 0;
      }
      // A time-out that came from the window alone is not an error, so the wait goes on. Data, a
      // close, another failure or the real deadline is returned.
      if (n || n.error().failure != Failure::timeout || Clock::now() >= deadline_) return n;
    }
  }

 private:
  Fault too_large() const {
    return {Failure::too_large, "the reply is larger than " + std::to_string(options_.limit) + " bytes"};
  }

  std::expected<void, Fault> give(std::string_view piece) {
    // The limit is checked before the sink sees the piece, so the sink does not get more than the
    // limit in all.
    if (auto fits = check_length(piece.size()); !fits) return fits;
    received_ += piece.size();
    window_bytes_ += piece.size();
    // A sink that returns false ends the reply with a failure, and the rest of the body stays
    // unread.
    if (!options_.sink(piece)) return std::unexpected(Fault{Failure::sink, "the reply's body could not be kept"});
    return {};
  }

  Connection::State& state_;
  Deadline deadline_;
  const BodyOptions& options_;
  // Over the whole body, whereas window_bytes_ starts again with each stall window.
  std::uint64_t received_ = 0;
  Clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
};

// Ignores the case of ASCII letters, as HTTP does for header names and connection options.
bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower_char(x) == lower_char(y); });
}

// Returns a view into `text`, which must stay alive. Text made of nothing but blanks gives an
// empty view.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Compares whole list items: "keep-alive, Close" lists "close", while "closed" does not.
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (same_token(trim_blanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// When a name occurs more than once the last value wins. None means the header did not come, which
// differs from an empty value.
std::optional<std::string> Reply::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers)
    if (same_token(key, name)) found = value;
  return found;
}

// Splits an https address into what the request line and the Host header need. Host "API.test",
// port 8443, path "/v1" and query "a=b" give the target "/v1?a=b" and the authority
// "api.test:8443". A fragment is dropped, since it is not sent to servers.
std::optional<Address> parse_address(std::string_view url) {
  const Uri uri = parse_uri(url, GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE));
  // User names in the address are refused, because nothing here would send them.
  if (!uri || lower(g_uri_get_scheme(uri.get())) != "https" || g_uri_get_userinfo(uri.get())) return std::nullopt;
  const char* host = g_uri_get_host(uri.get());
  const auto port = port_of(uri.get(), kHttpsPort);
  if (!host || !*host || !port) return std::nullopt;
  Address address;
  address.host = lower(host);
  address.port = *port;
  address.target = g_uri_get_path(uri.get());
  // A request line needs a target even when the address names no path.
  if (address.target.empty()) address.target = "/";
  if (const char* query = g_uri_get_query(uri.get())) address.target += "?" + std::string(query);
  // Both go into the request's head as they stand. The parser escapes blanks and control
  // characters in the target, not in the host: a host is a name or an IP address.
  for (char c : address.target)
    if (std::uint8_t(c) <= 0x20 || c == 0x7f) return std::nullopt;
  for (char c : address.host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':'))
      return std::nullopt;
  address.authority = authority_of(address.host, address.port);
  return address;
}

// Joins a redirect's location to the address it came from. The scheme of the result is not
// restricted here, so it has to go through parse_address() before it is used.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  const std::string owned_base(base), owned_location(location);
  if (owned_location.find('\0') != std::string::npos) return std::nullopt;
  gchar* resolved = g_uri_resolve_relative(owned_base.c_str(), owned_location.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  // The text belongs to GLib's allocator and is released here once it has been copied.
  g_free(resolved);
  return out;
}

ProxyEnvironment proxy_environment() {
  ProxyEnvironment environment;
  // The proxy for https comes before the general one. The list of exceptions applies to either.
  const char* proxy = env("https_proxy", "HTTPS_PROXY");
  if (!proxy) proxy = env("all_proxy", "ALL_PROXY");
  if (proxy) environment.proxy = proxy;
  if (const char* no_proxy = env("no_proxy", "NO_PROXY")) environment.no_proxy = no_proxy;
  return environment;
}

// Three outcomes: an error when the proxy setting cannot be used, none for a direct connection, or
// the proxy to go through. A broken setting is not passed over in favour of a direct connection.
std::expected<std::optional<Proxy>, std::string> proxy_for(const Address& address, const ProxyEnvironment& environment) {
  if (environment.proxy.empty() || bypassed(address.host, environment.no_proxy)) return std::nullopt;
  std::string text = environment.proxy;
  // Without a scheme, the host in "proxy.test:3128" would be taken for one.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  // The flag makes GLib split the user part at the colon. Percent escapes are decoded as well, so
  // the credentials are encoded from their plain form.
  const Uri uri = parse_uri(text, G_URI_FLAGS_HAS_PASSWORD);
  if (!uri) return std::unexpected("the proxy address " + environment.proxy + " cannot be read");
  const std::string scheme = lower(g_uri_get_scheme(uri.get()));
  if (scheme != "http")
    return std::unexpected("the proxy address " + environment.proxy + " is not an http:// proxy, the only kind used");
  const char* host = g_uri_get_host(uri.get());
  const auto port = port_of(uri.get(), kProxyPort);
  if (!host || !*host || !port) return std::unexpected("the proxy address " + environment.proxy + " cannot be read");
  Proxy proxy;
  proxy.host = host;
  proxy.port = *port;
  if (const char* user = g_uri_get_user(uri.get())) {
    const char* password = g_uri_get_password(uri.get());
    proxy.authorization = "Basic " + kestrova_core::base64(std::string(user) + ":" + (password ? password : ""));
    if (!fits_a_line(proxy.authorization)) return std::unexpected("the proxy's user name holds a line break");
  }
  return proxy;
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move members and the destructor are defined here because unique_ptr needs the complete State
// to delete it.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// Resolves the proxy, connects, tunnels if needed, then does the handshake. On failure it returns
// none, and the reason is in `reply`.
std::optional<Connection> Connection::open(const Address& address, const ConnectOptions& options, Deadline deadline,
                                           Reply& reply) {
  // Gives back none, so each failing step can record its reason and leave in one statement.
  const auto fault = [&reply](Failure failure, std::string text) {
    reply.failure = failure;
    reply.error_text = std::move(text);
    return std::nullopt;
  };
  const auto proxy = proxy_for(address, options.no_proxy ? ProxyEnvironment{} : proxy_environment());
  if (!proxy) return fault(Failure::proxy, proxy.error());
  const std::string& host = *proxy ? (*proxy)->host : address.host;
  const std::uint16_t port = *proxy ? (*proxy)->port : address.port;
  auto socket = connect_by(host, port, deadline);
  if (!socket) {
    const auto& [why, text] = socket.error();
    // What is neither a failed name lookup nor a refused connection is reported as a time-out.
    const Failure failure =
        why == ConnectFailure::resolve ? Failure::resolve : why == ConnectFailure::refused ? Failure::connect : Failure::timeout;
    return fault(failure, *proxy ? "the proxy: " + text : text);
  }

  if (*proxy) {
    // A short-lived State over the plain socket, so the request to the proxy uses the same writing
    // and head reading as one to the service.
    State tunnel(Stream::plain(std::move(*socket)));
    std::string request = "CONNECT " + authority_of(address.host, address.port) + " HTTP/1.1\r\nHost: " +
                          authority_of(address.host, address.port) + "\r\n";
    if (!(*proxy)->authorization.empty()) request += "Proxy-Authorization: " + (*proxy)->authorization + "\r\n";
    if (fits_a_line(options.user_agent)) request += "User-Agent: " + options.user_agent + "\r\n";
    request += "Proxy-Connection: Keep-Alive\r\n\r\n";
    // Nothing of the request to the service has gone yet, whatever the proxy is told.
    std::uint64_t told = 0;
    if (auto sent = tunnel.write_all(request, deadline, told, Failure::proxy); !sent)
      return fault(sent.error().failure == Failure::timeout ? Failure::timeout : Failure::proxy,
                   "the proxy: " + sent.error().text);
    auto head = tunnel.read_head(deadline, Failure::proxy);
    if (!head)
      return fault(head.error().failure == Failure::timeout ? Failure::timeout : Failure::proxy,
                   "the proxy: " + head.error().text);
    // Kept before the check, so the caller can tell, say, a 407 from other refusals.
    reply.proxy_status = head->status;
    if (head->status / 100 != 2)
      return fault(Failure::proxy, "the proxy refused the tunnel with HTTP status " + std::to_string(head->status));
    // Taking the socket out of the tunnel would lose these bytes, and the handshake would start in
    // the middle of the stream.
    if (!tunnel.buffer.empty()) return fault(Failure::proxy, "the proxy sent more than its answer");
    // The same socket now leads to the service, and the TLS stream is laid over it.
    socket = std::move(tunnel.stream).release().value();
  }

  // The name given is the service's and not the proxy's, because the handshake runs through the
  // tunnel with the service.
  auto stream = Stream::tls(std::move(*socket), address.host, options.trust);
  if (!stream) return fault(Failure::tls, "a TLS client for " + address.host + " cannot be made (is the CA file readable?)");
  Connection connection = over(std::move(*stream), address);
  State* state = connection.state_.get();
  // over() marks the connection ready; that is taken back until the handshake is done.
  state->ready = false;
  for (;;) {
    if (Clock::now() >= deadline) return fault(Failure::timeout, "the TLS handshake with " + address.host + " took too long");
    const auto wait = wait_left(deadline);
    if (!set_timeouts(state->stream.socket(), wait, wait))
      return fault(Failure::tls, "the TLS handshake: the socket refused its time-out");
    auto done = state->stream.handshake();
    if (done) break;
    // A handshake that would block needs another turn, bounded by the clock check above.
    if (done.error().kind != IoKind::would_block)
      return fault(Failure::tls, "the TLS handshake with " + address.host + ": " + done.error().text);
  }
  state->ready = true;
  return connection;
}

// Wraps a stream that can already carry requests; open() uses it earlier and corrects `ready`
// itself.
Connection Connection::over(Stream stream, const Address& address) {
  auto state = std::make_unique<State>(std::move(stream));
  state->host = address.host;
  state->port = address.port;
  state->ready = true;
  return Connection(std::move(state));
}

// A moved-from connection has no state and is not reusable.
bool Connection::reusable() const { return state_ && state_->ready; }

// Asks for the same host and port, a short enough idle time and no leftover bytes. A new request
// on a connection that fails this could be lost, or answered with bytes meant for something else.
bool Connection::reusable_for(const Address& address, std::chrono::seconds max_idle) const {
  if (!reusable() || state_->host != address.host || state_->port != address.port ||
      Clock::now() - state_->idle_since >= max_idle || !state_->buffer.empty())
    return false;
  // Readable while idle: the server closed it, or sent what nobody asked for.
  pollfd p{state_->stream.socket().fd(), POLLIN, 0};
  // A time-out of 0 asks without waiting. The result 0 means nothing is pending; data, a hang-up
  // or a poll error all rule the connection out.
  return ::poll(&p, 1, 0) == 0;
}

// Sends one request and returns once the final head is read, leaving the body for receive().
// request_bytes tells how much was written even when it fails.
Reply send(Connection& connection, const Request& request, Deadline deadline) {
  Reply reply;
  const auto fault = [&reply](Fault f) {
    reply.failure = f.failure;
    reply.error_text = std::move(f.text);
    return reply;
  };
  Connection::State& state = *connection.state_;
  if (!state.ready) return fault({Failure::request, "the connection is not ready for a request"});
  // Cleared before anything can fail, so each early return below leaves the connection unusable,
  // and only receive() makes it ready again.
  state.ready = false;

  std::string head = std::string(request.method) + " " + request.address.target + " HTTP/1.1\r\nHost: " +
                     request.address.authority + "\r\n";
  if (!request.user_agent.empty()) head += "User-Agent: " + std::string(request.user_agent) + "\r\n";
  for (const auto& [name, value] : request.headers) {
    // A line break in a name or value would end the header early and start another. Nothing has
    // been written yet, so the request is refused as a whole.
    if (name.empty() || name.find(':') != std::string::npos || !fits_a_line(name) || !fits_a_line(value))
      return fault({Failure::request, "the header " + name + " cannot be sent"});
    head += name + ": " + value + "\r\n";
  }
  // A GET without a body states no length, while another method with an empty body states 0, so
  // the server does not wait for one.
  if (!request.body.empty() || request.method != "GET") head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  head += "\r\n";
  if (!fits_a_line(request.method) || !fits_a_line(request.user_agent))
    return fault({Failure::request, "the request line cannot be sent"});
  // One write for a small request: the head and the body in the same TLS records.
  if (request.body.size() <= kReadChunk) {
    head += request.body;
    if (auto sent = state.write_all(head, deadline, reply.request_bytes, Failure::send); !sent)
      return fault(std::move(sent).error());
  } else {
    // A large body is written from where it lies, without being copied behind the head. Both
    // writes count into the same request_bytes.
    for (std::string_view part : {std::string_view(head), request.body})
      if (auto sent = state.write_all(part, deadline, reply.request_bytes, Failure::send); !sent)
        return fault(std::move(sent).error());
  }

  // Interim replies (100 Continue, 103 Early Hints) come before the final one.
  Head final_head;
  // Each pass takes one head out of the buffer; those below 200 are dropped and the next is read.
  for (;;) {
    auto read = state.read_head(deadline, Failure::protocol);
    if (!read) return fault(std::move(read).error());
    if (read->status == kSwitchingProtocols) return fault({Failure::protocol, "the server switched protocols unasked"});
    if (read->status >= 200) {
      final_head = std::move(*read);
      break;
    }
  }
  // A head that does not say how its body ends is no reply: refused before it counts as one.
  bool close = final_head.minor_version == 0;
  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool encoded = false;
  for (const auto& [name, value] : final_head.headers) {
    // The header may list several options, and "close" counts wherever it stands among them.
    if (same_token(name, "connection") && lists_token(value, "close")) close = true;
    if (same_token(name, "transfer-encoding")) {
      // Noted apart from `chunked`, because any transfer encoding sets Content-Length aside, even
      // one that is not chunked.
      encoded = true;
      chunked = lists_token(value, "chunked");
    }
    if (same_token(name, "content-length")) {
      const auto stated = read_decimal(value);
      // The same length stated twice is accepted. With 5 and 7 the end of the body would be a
      // guess, so the reply is refused.
      if (!stated || (length && *length != *stated))
        return fault({Failure::protocol, "the reply's Content-Length is not one number: " + value});
      length = stated;
    }
  }
  // The order decides: a status without a body beats both headers, and a transfer encoding beats a
  // stated length. A head with neither header means the body runs until the connection closes.
  if (final_head.status == kNoContent || final_head.status == kNotModified) {
    state.framing = Framing::none;
  } else if (encoded) {
    state.framing = chunked ? Framing::chunked : Framing::until_close;
  } else if (length) {
    state.framing = Framing::length;
    state.length = *length;
  } else {
    state.framing = Framing::until_close;
  }
  // A body that ends with the connection leaves none to keep, whatever the Connection header says.
  state.keep_alive = !close && state.framing != Framing::until_close;
  reply.status = final_head.status;
  reply.headers = std::move(final_head.headers);
  // receive() looks at this before it touches the connection.
  reply.headers_done = true;
  return reply;
}

// Reads the body announced by the last send() on this connection. The reply keeps its status and
// headers when the body fails, so callers must look at `failure` as well.
void receive(Connection& connection, Reply& reply, Deadline deadline, const BodyOptions& options) {
  // Does nothing after a failed send(), so the two can be called in a row without a check between
  // them.
  if (reply.failure != Failure::none || !reply.headers_done) return;
  Connection::State& state = *connection.state_;
  BodyReader body(state, deadline, options);
  const auto read = [&]() -> std::expected<void, Fault> {
    switch (state.framing) {
      case Framing::none:
        return {};
      case Framing::length:
        // Refused before any of it is read when it announces more than may come.
        if (auto fits = body.check_length(state.length); !fits) return fits;
        return body.take(state.length);
      case Framing::until_close:
        // The largest count stands for "no known length"; the close ends the body, and the size
        // limit still applies.
        return body.take(UINT64_MAX, true);
      case Framing::chunked:
        for (;;) {
          auto line = state.read_line(deadline, kLongestChunkLine);
          if (!line) return std::unexpected(std::move(line).error());
          // Extensions after a semicolon are dropped: the line "1a;name=x" announces 26 bytes.
          const auto size = read_hex(trim_blanks(std::string_view(*line).substr(0, line->find(';'))));
          if (!size) return std::unexpected(Fault{Failure::protocol, "a chunk's size is not a number: " + *line});
          // A chunk of size 0 is the last one and is followed by the trailers.
          if (*size == 0) break;
          if (auto taken = body.take(*size); !taken) return taken;
          // A line break belongs behind each chunk's bytes. Anything before it means the size and
          // the data disagree, and the next size line could not be found.
          auto end = state.read_line(deadline, kLongestChunkLine);
          if (!end) return std::unexpected(std::move(end).error());
          if (!end->empty()) return std::unexpected(Fault{Failure::protocol, "a chunk is longer than its size"});
        }
        // The trailers are read and dropped: only the head speaks for the reply.
        for (std::size_t trailers = 0;;) {
          auto line = state.read_line(deadline, kLongestHead);
          if (!line) return std::unexpected(std::move(line).error());
          if (line->empty()) return {};
          // Added up over all lines, so many short trailers are bounded as well as one long one.
          trailers += line->size();
          if (trailers > kLongestHead) return std::unexpected(Fault{Failure::too_large, "the reply's trailers are too long"});
        }
    }
    return {};
  };
  // Leaves early with `ready` still false, because unread bytes of this body may be left on the
  // connection.
  if (auto done = read(); !done) {
    reply.failure = done.error().failure;
    reply.error_text = std::move(done.error().text);
    return;
  }
  // Bytes after the reply, or a reply that ends with the connection, leave nothing to reuse.
  state.ready = state.keep_alive && state.buffer.empty();
  // Swapping with an empty string gives the memory back, which clearing the buffer would not do.
  if (state.ready && state.buffer.capacity() > kKeptBuffer) std::string().swap(state.buffer);
  // The idle time that reusable_for() checks starts when the reply ends.
  state.idle_since = Clock::now();
}

}  // namespace kestrova_app::net
