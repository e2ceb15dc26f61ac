/*
 * Turns bytes into lowercase hexadecimal text, high half of the byte first: 0x0A becomes "0a", and
 * an empty span gives an empty string.
 */
#include "kestrova_core/hex.hpp"

namespace kestrova_core {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace kestrova_core
