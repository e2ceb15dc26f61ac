/*
 * Checks how an identifier becomes a key: the first address found in it is reduced to its twelve
 * upper-case digits and hashed, and an identifier without one is hashed as it stands. hex_digits
 * does the same kind of reduction and is tested on its own at the end.
 */
#include "kestrova_core/listen/headphone_key.hpp"

#include <gtest/gtest.h>

using kestrova_core::listen::headphone_key;
using kestrova_core::listen::hex_digits;

namespace {

// SHA-256 digests computed with coreutils' sha256sum.
constexpr const char* kAddressKey = "9fa8565ae458917c45e16a0e72fc203ce2d5961a0c1241772b4f6d4f0b457552";  // A483E7123456
constexpr const char* kSecondAddressKey =
    "c19ab54fd8935f1314f8c5f598982cca4dd52338fea038dd74ae32b902c9ca7f";  // BA9876543210

}  // namespace

TEST(HeadphoneKey, KeysAnAddressByItsDigitsWhateverItsSpelling) {
  // Case, separators and surrounding text drop out; the last entry holds two addresses and the
  // leftmost decides.
  const char* same_headphones[] = {
      "a4-83-e7-12-34-56:output",
      "A4:83:E7:12:34:56",
      "A4:83:E7:12:34:56:output",
      "A4-83:E7-12:34-56",
      "device A4:83:E7:12:34:56 (2)",
      "A4:83:E7:12:34:56-BA:98:76:54:32:10",
  };
  for (const char* identifier : same_headphones) EXPECT_EQ(headphone_key(identifier), kAddressKey) << identifier;
  // The leading "x-" is skipped to reach the address.
  EXPECT_EQ(headphone_key("x-BA-98-76-54-32-10"), kSecondAddressKey);
}

TEST(HeadphoneKey, HashesOtherIdentifiersWhole) {
  struct Case {
    const char* identifier;
    const char* key;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"Built-in Output", "8959ddf0dbf2d146ad9fbb6017a2f61398e642293c0d45590542666fc0128452"},
      // Sixteen characters are never searched, even when they look like an address.
      {"0123456789abcdef", "9f9f5111f7b27a781f1f1ddde5ebc2dd2b796bfc7365c9c28b548e564176929f"},
  };
  for (const auto& c : cases) EXPECT_EQ(headphone_key(c.identifier), c.key) << c.identifier;

  // Runs that are not addresses: a bad separator, a non-hexadecimal digit, one short.
  for (const char* identifier : {"A4_83_E7_12_34_56:output", "A4:83:E7:12:34:5G:output", "A4:83:E7:12:34:5"}) {
    // The third entry has 16 characters, one fewer than the 17 that six pairs and five separators
    // take.
    EXPECT_NE(headphone_key(identifier), kAddressKey) << identifier;
    // Still a full SHA-256 digest: 32 bytes, two digits each.
    EXPECT_EQ(headphone_key(identifier).size(), 64u);
  }
}

TEST(HeadphoneKey, HexDigitsAreUpperCasedInOrder) {
  EXPECT_EQ(hex_digits("a4-83:e7 xyz"), "A483E7");
  EXPECT_EQ(hex_digits(""), "");
}
