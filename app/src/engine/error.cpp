/*
 * Holds the engine's error type, with its text and JSON forms, and builds the errors that several
 * callers share. Status 0 means no service status applies, and the key then names the cause.
 * on_vault_save_error also reports the failure before it returns.
 */
#include "kestrova_app/engine/error.hpp"

#include <memory>

#include <fmt/format.h>

#include "kestrova_app/diag/report.hpp"

namespace kestrova_app::engine {
namespace json = kestrova_core::json;

namespace {

constexpr std::uint16_t kConflict = 409;
constexpr std::string_view kVaultContext = "saving the device vault";

}  // namespace

EngineError::EngineError(std::uint16_t status_, std::string key_, std::string message_, std::string code_,
                         std::uint64_t retry_after_)
    : status(status_),
      key(std::move(key_)),
      message(std::move(message_)),
      code(std::move(code_)),
      retry_after(retry_after_) {}

std::string EngineError::display() const { return fmt::format("engine answer {} {}", status, key); }

// Texts are dumped as JSON strings, so quotes and line breaks in them stay escaped.
std::string EngineError::debug() const {
  return fmt::format("EngineError {{ status: {}, key: {}, message: {}, code: {}, retry_after: {} }}", status,
                     json::dump(key), json::dump(message), json::dump(code), retry_after);
}

json::Value EngineError::to_value() const {
  json::Value value = json::Value::object();
  value["code"] = "engine";
  value["status"] = status;
  value["key"] = key;
  value["message"] = message;
  value["errorCode"] = code;
  value["retryAfter"] = retry_after;
  return json::sorted(value);
}

std::string EngineError::to_json() const { return json::dump(to_value()); }

kestrova_core::Error as_error(EngineError error) {
  return kestrova_core::Error(std::make_shared<const EngineError>(std::move(error)));
}

// Carries a 409 status although it is made here, not read from a reply.
EngineError uncertain_error() {
  return EngineError(kConflict, std::string(keys::kUncertain), "", std::string(kUncertainCode), 0);
}

// Reports to diag on each use, so call it once per failure and after releasing locks, as the
// engine does.
EngineError on_vault_save_error(std::string_view failure) {
  diag::report_error(kestrova_core::Error(std::string(failure)).context(std::string(kVaultContext)), false,
                     diag::kOriginShell);
  return EngineError(0, std::string(keys::kVaultUnavailable), "", "", 0);
}

}  // namespace kestrova_app::engine
