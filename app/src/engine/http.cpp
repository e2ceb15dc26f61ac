#include "kestrova_app/engine/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kestrova_app::engine {
namespace {

constexpr long kHttps = 1;
constexpr std::uint16_t kFirstFinalStatus = 200;
constexpr std::string_view kRetryAfter = "retry-after";

// What one transfer collects from curl's callbacks.
struct Collected {
  std::uint16_t status = 0;
  bool headers_done = false;
  std::optional<std::string> retry_after;
  std::string body;
};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The status of a status line "HTTP/1.1 200 OK", or 0 when the line is none.
std::uint16_t status_of(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const auto space = line.find(' ');
  if (space == std::string_view::npos || space + 4 > line.size()) return 0;
  std::uint16_t status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return 0;
    status = std::uint16_t(status * 10 + (c - '0'));
  }
  return status;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& collected = *static_cast<Collected*>(user);
  const std::size_t bytes = size * count;
  // What comes after the final header block are the trailers of a chunked body: only the
  // header block speaks for the reply.
  if (collected.headers_done) return bytes;
  const std::string_view raw(data, bytes);
  // Every status line starts a new header block, interim (1xx) ones included.
  if (const std::uint16_t status = status_of(raw); status != 0) {
    collected = Collected{};
    collected.status = status;
    return bytes;
  }
  const std::string_view line = trim(raw);
  if (line.empty()) {
    if (collected.status >= kFirstFinalStatus) collected.headers_done = true;
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && equals_ignoring_case(trim(line.substr(0, colon)), kRetryAfter))
    collected.retry_after = std::string(trim(line.substr(colon + 1)));
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& collected = *static_cast<Collected*>(user);
  const std::size_t bytes = size * count;
  // Answering fewer bytes than given makes curl stop with CURLE_WRITE_ERROR.
  if (collected.body.size() + bytes > kBodyLimit) return 0;
  collected.body.append(data, bytes);
  return bytes;
}

// The request body, handed to curl piece by piece.
struct Upload {
  std::string_view body;
  std::size_t sent = 0;
};

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& upload = *static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload.body.size() - upload.sent);
  std::memcpy(buffer, upload.body.data() + upload.sent, n);
  upload.sent += n;
  return n;
}

// curl sends a request again on a fresh connection when a kept-alive one dies before the reply,
// after rewinding the body; a body that cannot be rewound makes it fail the exchange instead.
int refuse_rewind(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

CURLcode add_ca_file(CURL*, void* ssl_ctx, void* user) {
  const auto& ca_file = *static_cast<const std::filesystem::path*>(user);
  if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_ctx), ca_file.c_str(), nullptr) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Delivery classify_failure(int curl_code, std::uint64_t request_size, bool headers_done, long proxy_status) {
  if (headers_done) return Delivery::reply_not_read;
  if (proxy_status != 0 && proxy_status / 100 != 2) return Delivery::not_reached;
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return Delivery::not_reached;
    case CURLE_OPERATION_TIMEDOUT:
      return request_size == 0 ? Delivery::not_reached : Delivery::reached;
    default:
      return Delivery::reached;
  }
}

void set_trust(void* curl_handle, const std::filesystem::path& ca_file) {
  CURL* handle = curl_handle;
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, kHttps);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &add_ca_file);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &ca_file);
  }
}

void global_http_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

// Idle easy handles; each keeps its live connections between transfers.
struct HttpAgent::Pool {
  std::mutex mutex;
  std::vector<CURL*> idle;

  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* handle) {
    std::lock_guard lock(mutex);
    idle.push_back(handle);
  }
  ~Pool() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }
};

HttpAgent::HttpAgent(HttpOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

HttpAgent::~HttpAgent() = default;

HttpExchange HttpAgent::post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body) {
  HttpExchange exchange;
  CURL* handle = pool_->take();
  if (!handle) {
    exchange.curl_code = CURLE_FAILED_INIT;
    exchange.delivery = Delivery::not_reached;
    exchange.error_text = curl_easy_strerror(CURLE_FAILED_INIT);
    return exchange;
  }

  // Leaves out curl's own Accept and Expect headers: only ours are sent.
  std::unique_ptr<curl_slist, SlistDeleter> list(curl_slist_append(nullptr, "Accept:"));
  curl_slist_append(list.get(), "Expect:");
  for (const auto& [name, value] : headers) curl_slist_append(list.get(), (name + ": " + value).c_str());

  Collected collected;
  Upload upload{body};
  char error_buffer[CURL_ERROR_SIZE] = {};
  // A reset keeps the live connections and the TLS session cache, so every option is set again.
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, &on_upload);
  curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
  curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &refuse_rewind);
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &collected);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kBodyLimit));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  set_trust(handle, options_.ca_file);
  if (options_.no_proxy) curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");

  const CURLcode code = curl_easy_perform(handle);
  long request_size = 0;
  long proxy_status = 0;
  curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_size);
  curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &exchange.new_connections);
  // The buffer must not outlive this call inside the handle.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  pool_->give_back(handle);

  exchange.curl_code = code;
  if (collected.headers_done) {
    exchange.status = collected.status;
    exchange.retry_after = std::move(collected.retry_after);
  }
  exchange.body = std::move(collected.body);
  if (code != CURLE_OK) {
    exchange.delivery = classify_failure(code, request_size > 0 ? std::uint64_t(request_size) : 0,
                                         collected.headers_done, proxy_status);
    exchange.error_text = curl_easy_strerror(code);
    if (error_buffer[0] != '\0') exchange.error_text += std::string(": ") + error_buffer;
  }
  return exchange;
}

}  // namespace kestrova_app::engine
