// The log of the engine's exchanges with the service.
//
// Every exchange gives a one-line summary (info, or warn when nothing or a server failure came
// back) under `kestrova_app::logs`, and, when debug events can be written at all, a second
// event under `kestrova_body` with the masked request headers and both masked bodies. Paths
// are logged as templates: the query is cut, identifiers become "[id]" and long opaque
// segments "[token]"; a realtime ticket is never written in the clear.
//
//   logs::log_http("POST", "/device/public/1.0/register", 200, headers, 153, request, reply);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova_app::logs {

// The longest prefix of ASCII letters, digits and "/", ".", "-", "_".
std::string sanitize_path(std::string_view path);

// "[id]" for a 36-byte hexadecimal-and-dash segment or 6 or more digits, "[token]" for any
// other segment of 24 bytes or more, else the segment.
std::string path_segment(std::string_view segment);

// The path template: `sanitize_path`, then each "/"-separated segment through `path_segment`.
std::string path_template(std::string_view path);

// "<name>: <value>" for each header, the value masked when the name is sensitive.
std::vector<std::string> format_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// Replaces the value after every "ticket=" (up to "&", "#", a quote, a backslash, a blank or
// the end) by "***".
std::string mask_ticket(std::string_view text);

// Logs one exchange; does nothing while the log file is switched off. `status` is 0 without
// a reply; `duration_ms` counts from the start of the exchange.
void log_http(std::string_view method, std::string_view path, std::uint16_t status,
              const std::vector<std::pair<std::string, std::string>>& headers, std::uint64_t duration_ms,
              std::string_view request_body, std::string_view response_body);

}  // namespace kestrova_app::logs
