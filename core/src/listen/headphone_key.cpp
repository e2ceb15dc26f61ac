#include "kestrova_core/listen/headphone_key.hpp"

#include <array>
#include <cctype>
#include <cstdint>


#include "kestrova_core/hex.hpp"
#include "kestrova_core/text.hpp"

namespace kestrova_core::listen {
namespace {

// Six pairs of hexadecimal digits and five separators.
constexpr std::size_t kAddressLength = 17;
constexpr std::size_t kSeparatorStride = 3;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool is_address_run(std::string_view run) {
  for (std::size_t i = 0; i < kAddressLength; ++i) {
    const bool separator_position = i % kSeparatorStride == kSeparatorStride - 1;
    if (separator_position ? (run[i] != '-' && run[i] != ':') : !is_hex(run[i])) return false;
  }
  return true;
}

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
  return to_hex(sha256(key_input(identifier)));
}

}  // namespace kestrova_core::listen
