/*
 * Fills buffers with random bytes from the operating system and builds version 4 UUID texts from
 * them. A failed read panics, so no caller goes on with a partly filled buffer.
 */
#include "kestrova_core/random.hpp"

#include <unistd.h>

#include <algorithm>

#include "kestrova_core/panic.hpp"

namespace kestrova_core {
namespace {

// getentropy gives at most this many bytes per call.
constexpr std::size_t kEntropyChunk = 256;

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // 600 bytes take rounds of 256, 256 and 88.
    const std::size_t n = std::min(out.size(), kEntropyChunk);
    if (getentropy(out.data(), n) != 0) panic(kRandomnessPanic);
    out = out.subspan(n);
  }
}

std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes) {
  // Sets the version and variant bits: 0xFF becomes 0x4F here and 0xBF in byte 8.
  bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40);
  bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

std::string uuid_v4() { return uuid_v4_text(random_array<16>()); }

}  // namespace kestrova_core
