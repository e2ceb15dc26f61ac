// The page commands that reach the service (pairing, sync, acceptance, holder, unpairing,
// withdrawal) and the end of a session. Each body returns the fresh view or the engine's
// error; the shell runs them on its blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_app/engine/error.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::agent {

using ViewOrError = std::expected<kestrova_core::json::Value, engine::EngineError>;

// Pairing codes: eight characters of this alphabet.
inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kCodeLength = 8;
inline constexpr std::size_t kMaxCaptchaToken = 2048;
inline constexpr std::string_view kCodeInvalid = "pairing.code.invalid";
inline constexpr std::string_view kCaptchaInvalid = "auth.captcha.invalid";

// The code with spaces and hyphens removed and ASCII letters upper-cased, when that is eight
// characters of the alphabet; else nullopt.
std::optional<std::string> pairing_code(std::string_view typed);

ViewOrError redeem_code(std::string_view code, std::string_view captcha_token);
kestrova_core::json::Value sync_now();
ViewOrError create_acceptance();
ViewOrError read_holder();
ViewOrError unpair_device();
ViewOrError delete_acceptance();

}  // namespace kestrova_app::agent
