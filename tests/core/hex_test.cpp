/*
 * Checks that to_hex writes two lower-case digits per byte, keeping leading zeros (0x01 gives
 * "01"), and nothing for empty input.
 */
#include "kestrova_core/hex.hpp"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  const std::array<std::uint8_t, 2> two{0x00, 0xAB};
  EXPECT_EQ(kestrova_core::to_hex(two), "00ab");
  const std::array<std::uint8_t, 4> more{0x01, 0x9f, 0xf0, 0xff};
  EXPECT_EQ(kestrova_core::to_hex(more), "019ff0ff");
  EXPECT_EQ(kestrova_core::to_hex({}), "");
}

}  // namespace
