#include "kestrova_core/utf8.hpp"

#include <gtest/gtest.h>

TEST(ReplaceInvalidUtf8, ReplacesEachMaximalInvalidPartOnce) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                                   // cut short at the end
      {"\xE2\x82x", r + "x"},                        // a valid start, then a stray byte
      {"\xC0\xAF", r + r},                           // overlong forms are two errors
      {"\xED\xA0\x80", r + r + r},                  // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},          // past U+10FFFF
      {"\x80\x80", r + r},                           // stray continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kestrova_core::replace_invalid_utf8(c.bytes), c.expected) << c.bytes;
    // Valid exactly when nothing is replaced.
    EXPECT_EQ(kestrova_core::is_valid_utf8(c.bytes), c.bytes == c.expected) << c.bytes;
  }
}
