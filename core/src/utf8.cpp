#include "kestrova_core/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrova_core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes of a well-formed sequence start at `at`: the whole sequence when it is
// complete, otherwise 0 together with the length of its longest valid prefix in `prefix`.
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t& prefix) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) return 0;
    const auto byte = static_cast<unsigned char>(bytes[at + i]);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (byte < min || byte > max) return 0;
    prefix = i + 1;
  }
  return length;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
  std::size_t prefix = 0;
  return sequence_length(bytes, at, prefix);
}

bool is_valid_utf8(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  for (std::size_t at = 0, prefix = 0; at < bytes.size();) {
    // ASCII goes eight bytes at a time.
    std::uint64_t word;
    if (bytes.size() - at >= sizeof word) {
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & kHighBits) == 0) {
        at += sizeof word;
        continue;
      }
    }
    const std::size_t length = sequence_length(bytes, at, prefix);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t length = sequence_length(bytes, at, prefix);
    if (length > 0) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      out.append(kReplacement);
      at += prefix;
    }
  }
  return out;
}

}  // namespace kestrova_core
