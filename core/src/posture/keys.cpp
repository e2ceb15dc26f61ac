#include "kestrova_core/posture/keys.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <openssl/evp.h>
#include <unicode/ustring.h>

#include "kestrova_core/hex.hpp"
#include "kestrova_core/panic.hpp"

namespace kestrova_core::posture {
namespace {

constexpr std::size_t kAddressLength = 17;  // "A4:83:E7:12:34:56"
constexpr std::size_t kAddressParts = 6;
constexpr std::string_view kPairingPrefix = "kestrova.posture|";

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// A length ICU reported, kept within the buffer it was written to.
std::size_t within(int32_t length, std::size_t capacity) {
  return std::min(std::size_t(std::max(length, 0)), capacity);
}

// Full Unicode lower-casing by the root locale's rules, so a Turkish or any other system
// locale cannot change the key. Invalid UTF-8 is replaced by U+FFFD first.
std::string lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::u16string wide(text.size(), u'\0');
  int32_t wide_length = 0;
  u_strFromUTF8WithSub(wide.data(), int32_t(wide.size()), &wide_length, text.data(),
                       int32_t(text.size()), 0xFFFD, nullptr, &status);
  wide.resize(within(wide_length, wide.size()));

  std::u16string lowered(wide.size(), u'\0');
  status = U_ZERO_ERROR;
  int32_t lowered_length = u_strToLower(lowered.data(), int32_t(lowered.size()), wide.data(),
                                        int32_t(wide.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // Full lower-casing may lengthen a text ("İ" becomes "i" and a combining dot).
    lowered.resize(std::size_t(std::max(lowered_length, 0)));
    status = U_ZERO_ERROR;
    lowered_length = u_strToLower(lowered.data(), int32_t(lowered.size()), wide.data(),
                                  int32_t(wide.size()), "", &status);
  }
  lowered.resize(within(lowered_length, lowered.size()));

  std::string out(lowered.size() * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), int32_t(out.size()), &out_length, lowered.data(),
                     int32_t(lowered.size()), 0xFFFD, nullptr, &status);
  out.resize(within(out_length, out.size()));
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size())
    panic("SHA-256 is unavailable");
  return digest;
}

}  // namespace

std::optional<std::string> bt_address(std::string_view s) {
  if (s.size() < kAddressLength) return std::nullopt;
  // The address must end on a whole character: byte 17 may not continue a UTF-8 sequence.
  if (s.size() > kAddressLength && (std::uint8_t(s[kAddressLength]) & 0xC0) == 0x80)
    return std::nullopt;
  const std::string_view head = s.substr(0, kAddressLength);
  const char separator = head.find(':') != std::string_view::npos ? ':' : '-';

  std::string out;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(head.find(separator, start), head.size());
    const std::string_view part = head.substr(start, end - start);
    if (++parts > kAddressParts || part.size() != 2 || !hex_digit(part[0]) || !hex_digit(part[1]))
      return std::nullopt;
    if (!out.empty()) out += ':';
    out += upper(part[0]);
    out += upper(part[1]);
    if (end == head.size()) break;
    start = end + 1;
  }
  if (parts != kAddressParts) return std::nullopt;
  // A longer run of hexadecimal digits is not an address.
  if (s.size() > kAddressLength && hex_digit(s[kAddressLength])) return std::nullopt;
  return out;
}

std::optional<std::string> pair_key(std::string_view user,
                                    std::optional<std::string_view> address_source,
                                    std::optional<std::string_view> name) {
  std::string tag;
  if (auto address = address_source ? bt_address(*address_source) : std::nullopt) {
    tag = "bt:" + *address;
  } else if (name) {
    tag = "name:" + std::string(*name);
  } else {
    return std::nullopt;
  }
  const std::string text = std::string(kPairingPrefix) + lower(user) + "|" + tag;
  return to_hex(sha256(text));
}

}  // namespace kestrova_core::posture
