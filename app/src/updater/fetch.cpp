#include "kestrova_app/updater/fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kestrova_app/engine/http.hpp"

namespace kestrova_app::updater {
namespace {

using kestrova_core::fail;
using kestrova_core::Result;

constexpr long kMaxRedirects = 5;
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr long kFirstSuccess = 200;
constexpr long kLastSuccess = 299;

struct HandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

// Where a body goes and how much of it may come.
struct Sink {
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  std::string* text = nullptr;
  int fd = -1;
  int write_error = 0;
};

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

// Answering fewer bytes than given stops the transfer with CURLE_WRITE_ERROR.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink.received + bytes > sink.limit) {
    sink.too_large = true;
    return 0;
  }
  sink.received += bytes;
  if (sink.text) {
    sink.text->append(data, bytes);
  } else if (!write_all(sink.fd, data, bytes, sink.write_error)) {
    return 0;
  }
  return bytes;
}

// Runs one GET into `sink`; answers the final status.
Result<long> get(const std::string& url, Sink& sink, std::chrono::seconds timeout, const FetchOptions& options) {
  Handle handle(curl_easy_init());
  if (!handle) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.stall_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_time.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  engine::set_trust(h, options.ca_file);
  if (options.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

  const CURLcode code = curl_easy_perform(h);
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return fail("the reply is larger than " + std::to_string(sink.limit) + " bytes");
  if (sink.write_error != 0) return fail(std::string("writing the download: ") + std::strerror(sink.write_error));
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (error_buffer[0] != '\0') text += std::string(": ") + error_buffer;
    return fail(std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

Result<TextReply> fetch_text(const std::string& url, std::uint64_t limit, const FetchOptions& options) {
  TextReply reply;
  Sink sink{.limit = limit, .text = &reply.body};
  auto status = get(url, sink, options.text_timeout, options);
  if (!status) return std::unexpected(std::move(status).error());
  reply.status = *status;
  return reply;
}

Result<void> fetch_file(const std::string& url, const std::filesystem::path& file, std::uint64_t limit,
                        const FetchOptions& options) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string("creating the download: ") + std::strerror(errno));
  Sink sink{.limit = limit, .fd = fd};
  auto status = get(url, sink, options.file_timeout, options);
  close(fd);
  if (!status) return std::unexpected(std::move(status).error());
  if (*status < kFirstSuccess || *status > kLastSuccess)
    return fail("the download was answered with HTTP status " + std::to_string(*status));
  return {};
}

}  // namespace kestrova_app::updater
