/*
 * Derives a stable key for headphones by hashing their identifier with SHA-256. If the identifier
 * contains a Bluetooth-style address, only the address digits are hashed, so letter case,
 * separators and surrounding text do not change the key. Other identifiers are hashed exactly as
 * given.
 */
#include "kestrova_core/listen/headphone_key.hpp"

#include <array>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include "kestrova_core/panic.hpp"

namespace kestrova_core::listen {
namespace {

// Six pairs of hexadecimal digits and five separators.
constexpr std::size_t kAddressLength = 17;
// Separators sit at positions 2, 5, 8, 11 and 14, where the remainder by 3 is 2.
constexpr std::size_t kSeparatorStride = 3;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// `run` must hold at least kAddressLength characters. The two separators may be mixed.
bool is_address_run(std::string_view run) {
  for (std::size_t i = 0; i < kAddressLength; ++i) {
    const bool separator_position = i % kSeparatorStride == kSeparatorStride - 1;
    if (separator_position ? (run[i] != '-' && run[i] != ':') : !is_hex(run[i])) return false;
  }
  return true;
}

// The first address from the left wins: "aa:bb:cc:dd:ee:ff-out" and "AA-BB-CC-DD-EE-FF" both give
// "AABBCCDDEEFF".
std::string key_input(std::string_view identifier) {
  if (identifier.size() >= kAddressLength) {
    for (std::size_t start = 0; start + kAddressLength <= identifier.size(); ++start) {
      const auto run = identifier.substr(start, kAddressLength);
      if (is_address_run(run)) return hex_digits(run);
    }
  }
  return std::string(identifier);
}

}  // namespace

std::string hex_digits(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (is_hex(c)) digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return digits;
}

std::string headphone_key(std::string_view identifier) {
  const std::string input = key_input(identifier);
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    panic("SHA-256 is unavailable");
  // Two digits a byte, zeros kept, make the key 64 lowercase characters long.
  return fmt::format("{:02x}", fmt::join(digest, ""));
}

}  // namespace kestrova_core::listen
