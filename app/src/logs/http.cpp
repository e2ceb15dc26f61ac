/*
 * Writes one HTTP exchange to the log in up to two events. The first carries the method, status,
 * duration, header names and a path whose variable parts are replaced; the second, at debug level
 * under kBodyTarget, adds header values and both bodies after masking. log_http drives the rest:
 * path_template cleans the path and then replaces its segments one by one, while bodies go through
 * mask_body and then mask_ticket. Nothing is written when file_enabled is false.
 */
#include "kestrova_app/logs/http.hpp"

#include <fmt/format.h>

#include "kestrova_app/logs/body.hpp"
#include "kestrova_app/logs/mask.hpp"
#include "kestrova_app/logs/sinks.hpp"
#include "kestrova_core/log.hpp"

namespace kestrova_app::logs {
namespace log = kestrova_core::log;

namespace {

constexpr std::string_view kTarget = "kestrova_app::logs";
constexpr std::size_t kUuidBytes = 36;
constexpr std::size_t kShortestNumericId = 6;
constexpr std::size_t kShortestToken = 24;
constexpr std::uint16_t kFirstServerError = 500;
constexpr std::string_view kTicket = "ticket=";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Keeps the leading run of plain characters and drops the rest, so a query, a fragment or a
// percent escape ends the path: "/a/b?x=1" becomes "/a/b".
std::string sanitize_path(std::string_view path) {
  std::size_t end = 0;
  while (end < path.size()) {
    const char c = path[end];
    if (!(is_letter(c) || is_digit(c) || c == '/' || c == '.' || c == '-' || c == '_')) break;
    ++end;
  }
  return std::string(path.substr(0, end));
}

std::string path_segment(std::string_view segment) {
  const auto all = [&](auto test) {
    for (char c : segment)
      if (!test(c)) return false;
    return true;
  };
  // The order matters: a UUID's 36 characters and a long run of digits would also meet the token
  // length below, and are to show as "[id]". "123456" becomes "[id]", while "12345" is kept.
  if (segment.size() == kUuidBytes && all([](char c) { return is_hex(c) || c == '-'; })) return "[id]";
  if (segment.size() >= kShortestNumericId && all(is_digit)) return "[id]";
  if (segment.size() >= kShortestToken) return "[token]";
  return std::string(segment);
}

std::string path_template(std::string_view path) {
  const std::string clean = sanitize_path(path);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const auto slash = clean.find('/', start);
    // The empty piece before a leading slash is kept, so join restores it: "/users/1234567/x"
    // becomes "/users/[id]/x". For the last segment `slash` is npos, and substr cuts the huge
    // length to what is left.
    segments.push_back(path_segment(std::string_view(clean).substr(start, slash - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return join(segments, "/");
}

std::vector<std::string> format_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> lines;
  lines.reserve(headers.size());
  for (const auto& [name, value] : headers) lines.push_back(name + ": " + mask_header(name, value));
  return lines;
}

std::string mask_ticket(std::string_view text) {
  // The quote and backslash end a value too, so a ticket inside a JSON string is masked without
  // swallowing the closing quote or an escape.
  static constexpr std::string_view kValueEnds = "&#\"\\ \t\r\n";
  std::string out;
  std::size_t at = 0;
  while (true) {
    const auto found = text.find(kTicket, at);
    if (found == std::string_view::npos) break;
    const std::size_t value = found + kTicket.size();
    out.append(text.substr(at, value - at));
    std::size_t end = text.find_first_of(kValueEnds, value);
    if (end == std::string_view::npos) end = text.size();
    // An empty value gets no mask. The ending character is not consumed, so it is copied with the
    // next stretch: "ticket=abc&x=1" keeps "&x=1".
    if (end > value) out.append(kMask);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

void log_http(std::string_view method, std::string_view path, std::uint16_t status,
              const std::vector<std::pair<std::string, std::string>>& headers, std::uint64_t duration_ms,
              std::string_view request_body, std::string_view response_body) {
  if (!file_enabled()) return;
  const std::string templ = path_template(path);
  const std::string message = fmt::format("{} {} -> {} in {} ms", method, templ, status, duration_ms);
  // Sensitive headers are left out here even by name; the debug event lists every header, its
  // value passed through mask_header.
  std::vector<std::string> names;
  for (const auto& header : headers)
    if (!is_sensitive(header.first)) names.push_back(header.first);
  // Status 0 is below every real HTTP status, and it is logged as a warning just like 500 and
  // above; a 404 stays at info.
  const log::Level level = status == 0 || status >= kFirstServerError ? log::Level::warn : log::Level::info;
  KLOG(level, kTarget, message, {"http.method", method}, {"http.path", templ}, {"http.status", status},
       {"http.duration_ms", duration_ms}, {"http.headers", join(names, ",")});

  // Leaving here spares the masking of both bodies when debug is off for the body target.
  if (!log::enabled(log::Level::debug, kBodyTarget)) return;
  KLOG_DEBUG(kBodyTarget, message, {"http.path", templ}, {"http.request.headers", join(format_headers(headers), ", ")},
             {"http.request.body", mask_ticket(mask_body(request_body))},
             {"http.response.body", mask_ticket(mask_body(response_body))});
}

}  // namespace kestrova_app::logs
