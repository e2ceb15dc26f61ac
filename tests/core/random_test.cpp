/*
 * Checks that version 4 UUIDs are laid out correctly from given bytes, and that fresh ones and
 * large random buffers are really filled with differing data.
 */
#include "kestrova_core/random.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace kc = kestrova_core;

TEST(Random, UuidTextSetsVersionAndVariantBits) {
  struct Case {
    std::uint8_t fill;
    const char* text;
  };
  // Only the high half of byte 6 and the top two bits of byte 8 are overwritten. With 0x5A, byte 6
  // becomes 0x4A, and byte 8 goes from binary 01011010 to 10011010, which is 0x9A.
  const Case cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xFF, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x5A, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 16> bytes;
    bytes.fill(c.fill);
    EXPECT_EQ(kc::uuid_v4_text(bytes), c.text);
  }
}

TEST(Random, FreshUuidsAreWellFormedAndDistinct) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = kc::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Random, FillsBuffersLargerThanOneSystemCall) {
  // Two halves of a 1,000-byte draw being equal would mean the second chunk was never filled.
  std::array<std::uint8_t, 1000> bytes{};
  kc::random_bytes(bytes);
  EXPECT_NE(std::vector(bytes.begin() + 500, bytes.end()), std::vector<std::uint8_t>(500, 0));
  EXPECT_NE(std::vector(bytes.begin(), bytes.begin() + 500),
            std::vector(bytes.begin() + 500, bytes.end()));
}
