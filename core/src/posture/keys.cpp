#include "kestrova_core/posture/keys.hpp"

#include <algorithm>
#include <array>
#include <cstdint>


#include "kestrova_core/hex.hpp"
#include "kestrova_core/text.hpp"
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
