// Locale-free text helpers shared by the headphone and posture keys, the route rules and the
// program's network protocols.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova_core {

// Full Unicode lower-casing by the root locale's rules, so no system locale (Turkish "I"
// included) changes the result; invalid UTF-8 is replaced by U+FFFD first.
std::string lower(std::string_view text);

// The SHA-256 digest of the bytes.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// The bytes in Base64 with its standard alphabet and "=" padding.
std::string base64(std::string_view bytes);

}  // namespace kestrova_core
