/*
 * Downloads over https, either into a string or into a newly created file. Both entry points wrap
 * their target in a sink and share one GET loop, which opens a fresh connection for each address,
 * follows redirects and streams the final body into the sink. One deadline covers the whole chain.
 * The text variant hands back whatever final status came, so its caller must check it, while the
 * file variant accepts only 2xx.
 */
#include "kestrova_app/updater/fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kestrova_app/engine/http.hpp"
#include "kestrova_app/net/http.hpp"

namespace kestrova_app::updater {
namespace {

using kestrova_core::fail;
using kestrova_core::Result;

constexpr int kMaxRedirects = 5;
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr long kFirstSuccess = 200;
constexpr long kLastSuccess = 299;
// Other 3xx statuses, such as 304, are not followed and count as final answers.
constexpr std::uint16_t kRedirects[] = {301, 302, 303, 307, 308};

// Where a body goes.
struct Sink {
  // A non-null text takes the body; otherwise it goes to fd.
  std::string* text = nullptr;
  int fd = -1;
  int write_error = 0;
};

// Loops because write may take only part of the data: if 4096 of 10000 bytes are taken, the next
// call offers the remaining 5904. An interrupted call is repeated, and any other error is stored
// in `error`.
bool write_all(int fd, const char* data, std::size_t size, int& error) {
  while (size > 0) {
    const ssize_t done = write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      error = errno;
      return false;
    }
    data += done;
    size -= std::size_t(done);
  }
  return true;
}

bool redirects(std::uint16_t status) { return std::find(std::begin(kRedirects), std::end(kRedirects), status) != std::end(kRedirects); }

// Runs one GET into `sink`, following redirects (https only); answers the final status.
Result<long> get(const std::string& url, Sink& sink, std::uint64_t limit, std::chrono::seconds timeout,
                 const FetchOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  // Fixed once, before the first request, so redirects cannot extend the time allowed.
  const auto deadline = started + timeout;
  const net::ConnectOptions connect{.trust = engine::trust_of(options.ca_file), .no_proxy = options.no_proxy,
                                    .user_agent = options.user_agent};
  // A negative stall_bytes is raised to 0 first, as the unsigned conversion would turn it into a
  // huge number.
  const net::BodyOptions body{.limit = limit,
                              .sink =
                                  [&sink](std::string_view piece) {
                                    if (sink.text) {
                                      sink.text->append(piece);
                                      return true;
                                    }
                                    return write_all(sink.fd, piece.data(), piece.size(), sink.write_error);
                                  },
                              .stall_time = options.stall_time,
                              .stall_bytes = std::uint64_t(std::max(options.stall_bytes, 0L))};
  const net::Headers no_headers;
  std::string current = url;
  for (int redirect = 0;; ++redirect) {
    const auto address = net::parse_address(current);
    if (!address) return fail("the address is not https: " + current);
    net::Reply reply;
    // Connecting gets at most 30 seconds, or less when the overall deadline is nearer.
    auto connection = net::Connection::open(*address, connect, std::min(deadline, std::chrono::steady_clock::now() + kConnectTimeout), reply);
    if (connection) reply = net::send(*connection, {"GET", *address, no_headers, {}, options.user_agent}, deadline);
    if (reply.failure == net::Failure::none && redirects(reply.status)) {
      const auto location = reply.header("Location");
      // With no Location there is nowhere to go, so the redirect status itself is the answer and
      // the sink stays empty.
      if (!location) return reply.status;
      // Counting starts at 0, so five redirects are followed and the sixth fails, after at most
      // six requests.
      if (redirect == kMaxRedirects) return fail("more than " + std::to_string(kMaxRedirects) + " redirects");
      const auto next = net::resolve_location(current, *location);
      if (!next) return fail("the redirect to " + *location + " cannot be followed");
      current = *next;
      continue;
    }
    // Reached only for a final answer, so the body of a followed redirect never lands in the sink.
    if (connection) net::receive(*connection, reply, deadline, body);
    // Tested before the transfer's own failure, so that a full disk, for example, is reported as
    // such.
    if (sink.write_error != 0) return fail(std::string("writing the download: ") + std::strerror(sink.write_error));
    if (reply.failure != net::Failure::none) return fail(std::move(reply.error_text));
    return reply.status;
  }
}

}  // namespace

Result<TextReply> fetch_text(const std::string& url, std::uint64_t limit, const FetchOptions& options) {
  TextReply reply;
  Sink sink{.text = &reply.body};
  auto status = get(url, sink, limit, options.text_timeout, options);
  if (!status) return std::unexpected(std::move(status).error());
  reply.status = *status;
  return reply;
}

Result<void> fetch_file(const std::string& url, const std::filesystem::path& file, std::uint64_t limit,
                        const FetchOptions& options) {
  // O_EXCL makes an existing file or link at this path an error, so the caller must name a new
  // one. The file is readable and writable by its owner only.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string("creating the download: ") + std::strerror(errno));
  Sink sink{.fd = fd};
  auto status = get(url, sink, limit, options.file_timeout, options);
  close(fd);
  if (!status) return std::unexpected(std::move(status).error());
  // The body of an error answer has already been written by now, and the file stays in place on
  // failure.
  if (*status < kFirstSuccess || *status > kLastSuccess)
    return fail("the download was answered with HTTP status " + std::to_string(*status));
  return {};
}

}  // namespace kestrova_app::updater
