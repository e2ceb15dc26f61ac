// The rules of the request pipeline that need no network: which paths carry which kind of
// idempotency key, request fingerprints, the reply envelope, `Retry-After`, the busy answers,
// whether an outcome is known, the session's expiry and which header values may be sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_app/engine/error.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_app::engine {

enum class KeyClass {
  // No idempotency key.
  read_only,
  // A new key for every request, never stored.
  fresh,
  // A key kept in `pending` under the request's fingerprint until the outcome is known.
  lasting,
};

// The class of a path, compared byte for byte with the fixed lists.
KeyClass key_class(std::string_view path);

// The compact JSON text of [path, body], the body's objects in key order at every depth.
std::string fingerprint(std::string_view path, const kestrova_core::json::Value& body);

// A body's compact JSON text with its objects in key order at every depth.
std::string body_text(const kestrova_core::json::Value& body);

// `Retry-After` as seconds: printable characters or tab only, one optional "+", then decimal
// digits fitting 64 bits. Absent, empty, 0 or anything else gives 1.
std::uint64_t parse_retry_after(const std::optional<std::string>& value);

// The longest wait a `Retry-After` may cause between busy retries.
inline constexpr std::chrono::seconds kLongestRetryWait{60};
// The wait before the next busy retry: the seconds asked for, at most kLongestRetryWait.
std::chrono::seconds retry_wait(std::uint64_t retry_after);

// The reply of an exchange that read the whole body: the envelope's content, or the error
// made from the HTTP status, the envelope and `retry_after`.
std::expected<kestrova_core::json::Value, EngineError> read_envelope(std::uint16_t http_status,
                                                                     std::string_view body,
                                                                     std::uint64_t retry_after);

// The service is still working on the same request: (409, "40002") or (503, "90006").
bool is_busy(const EngineError& error);

// Whether the service's outcome of a keyed request is known.
enum class Outcome { definite, uncertain };
Outcome outcome(const std::expected<kestrova_core::json::Value, EngineError>& result);

// The session must be refreshed unless its expiry parses and lies more than 30 whole seconds
// after `now`.
inline constexpr std::int64_t kRefreshMarginSeconds = 30;
bool refresh_due(std::string_view access_expires_at, kestrova_core::TimeStamp now);

// A header value that holds no CR, LF or NUL.
bool header_value_allowed(std::string_view value);

}  // namespace kestrova_app::engine
