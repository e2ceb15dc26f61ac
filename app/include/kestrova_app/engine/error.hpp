// The one error of work with the backend service.
//
// Whether the service refused a request, the network failed, the reply could not be read or
// the device secrets could not be stored, the failure is one `EngineError`: the agent decides
// by its status, key and code, and the page receives `to_json` and picks its message from it.
// It can stand as the root of an error chain, where `Error::root_as<EngineError>()` finds it:
//
//   Error e = engine::as_error(engine::uncertain_error());
//   e.context("command failed");
//   if (const auto* engine_error = e.root_as<engine::EngineError>()) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::engine {

// The keys the engine makes itself; every other key is the service's own.
namespace keys {
inline constexpr std::string_view kNetwork = "network";
inline constexpr std::string_view kNetworkLost = "network.lost";
inline constexpr std::string_view kReply = "engine.reply";
inline constexpr std::string_view kSessionEnded = "auth.session.ended";
inline constexpr std::string_view kUncertain = "exception.operation.uncertain";
inline constexpr std::string_view kVaultUnavailable = "vault.unavailable";
// A header value held CR, LF or NUL; the request was not sent.
inline constexpr std::string_view kHeaderRefused = "engine.header";
}  // namespace keys

// The message of an "engine.reply" error whose body is not JSON.
inline constexpr std::string_view kUnexpectedAnswer = "Unexpected answer from the server.";
// The engine's own code for an outcome that is unknown.
inline constexpr std::string_view kUncertainCode = "40005";

namespace detail {
// Lets the record keep a member named `message` (the service's text) while the error chain
// still reads the root's text through ErrorRoot::message().
class DisplayedRoot : public kestrova_core::ErrorRoot {
 public:
  std::string message() const final { return display(); }
  virtual std::string display() const = 0;
};
}  // namespace detail

class EngineError final : public detail::DisplayedRoot {
 public:
  EngineError() = default;
  EngineError(std::uint16_t status, std::string key, std::string message, std::string code,
              std::uint64_t retry_after);

  // The HTTP status, or the reply envelope's code when the HTTP status was 200; 0 without a reply.
  std::uint16_t status = 0;
  // Dotted lower-case key: the service's messageKey, or one of `keys`.
  std::string key;
  // The service's message for a refusal; empty for local errors but "engine.reply".
  std::string message;
  // The service's errorCode, such as "40002".
  std::string code;
  // Seconds to wait before repeating the request; 0 without a reply.
  std::uint64_t retry_after = 0;

  // "engine answer <status> <key>", as the error chain shows it.
  std::string display() const override;
  // The record with its field names: EngineError { status: 0, key: "network", ... }.
  std::string debug() const;
  // {code: "engine", status, key, message, errorCode, retryAfter}, keys in byte order.
  kestrova_core::json::Value to_value() const;
  // The compact JSON text of `to_value`, the page's form of the error.
  std::string to_json() const;

  friend bool operator==(const EngineError& a, const EngineError& b) {
    return a.status == b.status && a.key == b.key && a.message == b.message && a.code == b.code &&
           a.retry_after == b.retry_after;
  }
};

// An error chain whose root is `error`.
kestrova_core::Error as_error(EngineError error);

// The error of an operation whose outcome is unknown: 409, "exception.operation.uncertain",
// code "40005".
EngineError uncertain_error();

// Reports the vault's failure (as "saving the device vault", not critical, from the shell),
// then answers status 0 with the key "vault.unavailable".
EngineError on_vault_save_error(std::string_view failure);

}  // namespace kestrova_app::engine
