#include "kestrova_core/posture/keys.hpp"

#include <unicode/uloc.h>

#include <gtest/gtest.h>

namespace {

using kestrova_core::posture::bt_address;
using kestrova_core::posture::pair_key;

TEST(Keys, BluetoothAddressAtTheStartOfADeviceIdentifier) {
  struct Case {
    std::string_view text;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"a4-83-e7-12-34-56:output", "A4:83:E7:12:34:56"},
      {"A4:83:E7:12:34:56", "A4:83:E7:12:34:56"},
      {"a4:83:e7:12:34:56-output", "A4:83:E7:12:34:56"},
      {"A4:83:E7:12:34:567", std::nullopt},  // a longer run of hexadecimal digits
      {"A4:83:E7:12:34:56f", std::nullopt},
      {"A4:83-E7:12:34:56", std::nullopt},  // splits into 5 parts at the colons
      {"A4:83:E7:12:34:5", std::nullopt},   // 16 characters
      {"A4:83:E7:12:34:5G", std::nullopt},
      {"A4:83:E7:12:3456:", std::nullopt},
      {"A4-83-E7-12-34-56\xC3\xA9", "A4:83:E7:12:34:56"},
      {"A4-83-E7-12-34-5\xC3\xA9", std::nullopt},  // byte 17 is inside a character
      {"", std::nullopt},
      {"BuiltInSpeakerDevice", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bt_address(c.text), c.address) << c.text;
}

TEST(Keys, PairKeyHashesTheLowerCasedUserWithTheAddressOrTheName) {
  struct Case {
    std::string_view user;
    std::optional<std::string_view> source, name;
    std::optional<std::string> key;  // SHA-256 of the pairing text named in the comment
  };
  const Case cases[] = {
      // "kestrova.posture|abc|bt:A4:83:E7:12:34:56"
      {"ABC", "a4-83-e7-12-34-56:output", "Ignored",
       "4f3e2c35bf54d766c2d2135d324e70b4be393c98c0c5703529e79b7cf1d2e521"},
      // "kestrova.posture|abc|name:Headphones"
      {"ABC", "BuiltInHeadphoneOutputDevice", "Headphones",
       "d34214baae250897a268ff392284190125a3bb817a353f6726254e820eb57578"},
      {"abc", std::nullopt, "Headphones",
       "d34214baae250897a268ff392284190125a3bb817a353f6726254e820eb57578"},
      // Full lower-casing: "İ" becomes "i" and a combining dot above.
      {"\xC4\xB0", std::nullopt, "X",
       "d8fb60ca021875a3fe779cdf6d6f40bbf6997c3c5d5f1a48a6605fc4d11749f2"},
      // A final capital sigma becomes the final small sigma: "ας".
      {"\xCE\x91\xCE\xA3", std::nullopt, "X",
       "955f636a07d4c5e9cf8129b4a8ac186471798189999591c9e4e9c8e5cb19867c"},
      // Invalid UTF-8 in the identifier is hashed as U+FFFD: "kestrova.posture|a\uFFFD|name:X".
      {"A\xFF", std::nullopt, "X", "20e720937c7890a53063f31dfaef82258e635b524dc3898a1bd24e8476e86221"},
      {"ABC", "no address here", std::nullopt, std::nullopt},
      {"ABC", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pair_key(c.user, c.source, c.name), c.key) << c.user;
}

TEST(Keys, PairKeyIgnoresTheDefaultLocale) {
  // Under Turkish rules "I" would become a dotless "ı" and every key of such a user would change.
  const std::string previous = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  // "kestrova.posture|istanbul|name:X"
  const auto key = pair_key("ISTANBUL", std::nullopt, "X");
  status = U_ZERO_ERROR;
  uloc_setDefault(previous.c_str(), &status);
  EXPECT_EQ(key, "ac17c749f2b52b16e243ce53d2266815b1e23338d63b433be9603b6689d95ff2");
}

}  // namespace
