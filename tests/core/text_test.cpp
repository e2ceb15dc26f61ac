#include "kestrova_core/text.hpp"

#include <gtest/gtest.h>

#include "kestrova_core/hex.hpp"

namespace {

TEST(Text, Base64PadsEveryLengthAsTheStandardDoes) {
  // The test vectors of RFC 4648, and bytes that use the alphabet's last two characters.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(kestrova_core::base64(bytes), text) << bytes;
}

TEST(Text, Sha256OfLongAndEmptyInputs) {
  // Digests computed with coreutils' sha256sum.
  EXPECT_EQ(kestrova_core::to_hex(kestrova_core::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(kestrova_core::to_hex(kestrova_core::sha256(std::string(1'000'000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
