/*
 * Decides, without any state or I/O, how requests are keyed and how replies are judged. key_class,
 * body_text and fingerprint prepare a request; read_envelope turns a reply into content or an
 * error, and is_busy, retry_wait and outcome tell the engine whether to repeat and whether a
 * pending key can go. refresh_due and header_value_allowed are checks made before sending.
 */
#include "kestrova_app/engine/rules.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace kestrova_app::engine {
namespace json = kestrova_core::json;

namespace {

constexpr std::array<std::string_view, 9> kReadOnlyPaths = {
    "/app/public/1.0/version",        "/user/public/1.0/detail",
    "/rules/public/1.0/detail",       "/device/public/1.0/holder",
    "/headphone/public/1.0/list",     "/telemetry/public/1.0/live",
    "/history/public/1.0/summary",    "/calibration/public/1.0/prior",
    "/posture/public/1.0/calibration/list",
};
constexpr std::array<std::string_view, 2> kFreshKeyPaths = {
    "/device/public/1.0/away",
    "/realtime/public/1.0/ticket",
};

constexpr std::uint16_t kOk = 200;
constexpr std::uint16_t kConflict = 409;
constexpr std::uint16_t kUnavailable = 503;
constexpr std::uint16_t kFirstServerError = 500;
constexpr std::string_view kPendingCode = "40002";
constexpr std::string_view kBusyCode = "90006";
constexpr std::string_view kDefiniteFailureCode = "90004";

// A member of an object when it is a text, else "".
std::string text_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

// Paths are compared whole, and one in neither list gets a lasting key, so a new read-only path
// must be added to its list or its keys are stored in the vault.
KeyClass key_class(std::string_view path) {
  if (std::find(kReadOnlyPaths.begin(), kReadOnlyPaths.end(), path) != kReadOnlyPaths.end())
    return KeyClass::read_only;
  if (std::find(kFreshKeyPaths.begin(), kFreshKeyPaths.end(), path) != kFreshKeyPaths.end())
    return KeyClass::fresh;
  return KeyClass::lasting;
}

std::string body_text(const json::Value& body) { return json::dump(json::sorted(body)); }

std::string fingerprint(std::string_view path, const json::Value& body) {
  json::Value pair = json::Value::array();
  pair.push_back(std::string(path));
  // Sorting makes the member order irrelevant: {b, a} and {a, b} give the same text and so the
  // same pending key.
  pair.push_back(json::sorted(body));
  return json::dump(pair);
}

// Accepts whole seconds with an optional plus: "+5" gives 5, while "0", "1.5", an empty text or a
// number beyond 64 bits gives 1.
std::uint64_t parse_retry_after(const std::optional<std::string>& value) {
  constexpr std::uint64_t kDefault = 1;
  if (!value) return kDefault;
  std::string_view text = *value;
  for (char c : text)
    if (!((c >= 32 && c <= 126) || c == '\t')) return kDefault;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    if (__builtin_mul_overflow(seconds, std::uint64_t{10}, &seconds) ||
        __builtin_add_overflow(seconds, std::uint64_t(c - '0'), &seconds))
      return kDefault;
  }
  return seconds == 0 ? kDefault : seconds;
}

std::chrono::seconds retry_wait(std::uint64_t retry_after) {
  const auto longest = static_cast<std::uint64_t>(kLongestRetryWait.count());
  // Capped before the cast, so a huge value cannot turn negative.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(retry_after, longest)));
}

std::expected<json::Value, EngineError> read_envelope(std::uint16_t http_status, std::string_view body,
                                                      std::uint64_t retry_after) {
  auto parsed = json::parse(body);
  if (!parsed)
    return std::unexpected(EngineError(http_status == kOk ? 0 : http_status, std::string(keys::kReply),
                                       std::string(kUnexpectedAnswer), "", retry_after));
  const json::Value& envelope = *parsed;
  const json::Value* code = nullptr;
  if (envelope.is_object()) {
    auto found = envelope.find("code");
    if (found != envelope.end() && found->is_number_unsigned()) code = &*found;
  }
  // The envelope's code stands for the status as a 16-bit value.
  const std::uint16_t status = code ? static_cast<std::uint16_t>(code->get<std::uint64_t>()) : http_status;
  if (http_status == kOk && status == kOk) {
    auto content = envelope.find("content");
    // The full code is compared again because status keeps 16 bits: 65736 becomes 200 there but is
    // no success.
    if (code && code->get<std::uint64_t>() == kOk && content != envelope.end()) return *content;
    return std::unexpected(EngineError(0, std::string(keys::kReply), "", "", retry_after));
  }
  json::Value errors;
  if (envelope.is_object())
    if (auto found = envelope.find("errors"); found != envelope.end()) errors = *found;
  // An HTTP status other than 200 wins over the envelope's code: HTTP 503 with code 409 gives 503,
  // HTTP 200 with code 409 gives 409.
  return std::unexpected(EngineError(http_status == kOk ? status : http_status, text_member(errors, "messageKey"),
                                     text_member(envelope, "message"), text_member(errors, "errorCode"),
                                     retry_after));
}

bool is_busy(const EngineError& error) {
  return (error.status == kConflict && error.code == kPendingCode) ||
         (error.status == kUnavailable && error.code == kBusyCode);
}

// Tells whether the service has surely settled the request or surely never got it. A 404 without a
// busy code is definite, a plain 502 uncertain, and a 500 is definite only with code 90004.
Outcome outcome(const std::expected<json::Value, EngineError>& result) {
  if (result) return Outcome::definite;
  const EngineError& error = result.error();
  if (error.status == 0)
    return error.key == keys::kNetwork || error.key == keys::kHeaderRefused ? Outcome::definite
                                                                             : Outcome::uncertain;
  // Must precede the range test, or a busy 409 would count as definite and lose its key.
  if (error.code == kPendingCode || error.code == kBusyCode) return Outcome::uncertain;
  if (error.status < kFirstServerError) return Outcome::definite;
  return error.code == kDefiniteFailureCode ? Outcome::definite : Outcome::uncertain;
}

bool refresh_due(std::string_view access_expires_at, kestrova_core::TimeStamp now) {
  const auto expires = kestrova_core::parse_rfc3339(access_expires_at);
  if (!expires) return true;
  // Guards the sum below against signed overflow.
  if (now.seconds > std::numeric_limits<std::int64_t>::max() - kRefreshMarginSeconds) return true;
  return expires->seconds <= now.seconds + kRefreshMarginSeconds;
}

bool header_value_allowed(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; without it the text would end there.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace kestrova_app::engine
