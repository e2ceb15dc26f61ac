// Random bytes and random identifiers from the system's random source.
//
// Batch names, the device identifier and idempotency keys are version-4 UUID texts drawn
// here. The system source does not fail on a working system, so a failure is treated as a
// programming-level fault: the thread stops through `panic` with the message
// "system randomness".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrova_core {

// The panic message when the system cannot give random bytes.
inline constexpr std::string_view kRandomnessPanic = "system randomness";

// Fills `out` with bytes from the system's random source, or panics.
void random_bytes(std::span<std::uint8_t> out);

// N fresh random bytes, or a panic.
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> bytes{};
  random_bytes(bytes);
  return bytes;
}

// The version-4 UUID text of 16 bytes: the high four bits of byte 6 become 0100 and the high
// two bits of byte 8 become 10; lower-case hexadecimal, 8-4-4-4-12 with hyphens (36 characters).
std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes);

// A fresh random version-4 UUID text, or a panic.
std::string uuid_v4();

}  // namespace kestrova_core
