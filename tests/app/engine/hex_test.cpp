/*
 * Checks that hex_encode writes two lower-case digits per byte, using fixed samples and then all
 * 256 byte values.
 */
#include "kestrova_app/engine/hex.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

using kestrova_app::engine::hex_encode;

TEST(HexEncode, TwoLowerCaseDigitsPerByteInOrder) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0xAB, 0x10, 0xFF};
  EXPECT_EQ(hex_encode(bytes), "00ab10ff");
  EXPECT_EQ(hex_encode({}), "");
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const auto text = hex_encode(all);
  EXPECT_EQ(text.size(), 512u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The last two bytes, 254 and 255, fill digits 508 to 511.
  EXPECT_EQ(text.substr(508), "feff");
}
