#include "kestrova_app/diag/text.hpp"

#include <gtest/gtest.h>

using kestrova_app::diag::truncate_chars;

TEST(TruncateChars, CutsByCharactersNeverSplittingOne) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string cafe = "c\xC3\xA9l\xC3\xA8" "b";  // "célèb": five characters, seven bytes
  const std::string emoji = "\xF0\x9F\x98\x80\xF0\x9F\x8E\xA7";  // two four-byte characters
  const Case cases[] = {
      {cafe, 2, "c\xC3\xA9"},
      {cafe, 10, cafe},
      {cafe, 5, cafe},
      {cafe, 0, ""},
      {emoji, 1, "\xF0\x9F\x98\x80"},
      {"", 3, ""},
      {"", 0, ""},
      {"plain", 3, "pla"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_chars(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
    EXPECT_EQ(c.text.rfind(truncate_chars(c.text, c.limit), 0), 0u) << "not a prefix";
  }
  EXPECT_EQ(kestrova_app::diag::count_chars(cafe), 5u);
  EXPECT_EQ(kestrova_app::diag::count_chars(emoji), 2u);
}

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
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
  for (const auto& c : cases) EXPECT_EQ(kestrova_app::diag::utf8_lossy(c.bytes), c.expected) << c.bytes;
  EXPECT_EQ(kestrova_app::diag::ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
}
