/*
 * Checks that texts are cut and counted by UTF-8 characters, not bytes, and that lowercasing
 * leaves bytes outside ASCII alone.
 */
#include "kestrova_app/diag/text.hpp"

#include <gtest/gtest.h>

using kestrova_app::diag::truncate_chars;

TEST(TruncateChars, CutsByCharactersNeverSplittingOne) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The literal is split before the b because b is a hex digit and would otherwise be read as part
  // of the \xA8 escape.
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
    // rfind with position 0 can match only at the start, so it serves as a starts-with test.
    EXPECT_EQ(c.text.rfind(truncate_chars(c.text, c.limit), 0), 0u) << "not a prefix";
  }
  EXPECT_EQ(kestrova_app::diag::count_chars(cafe), 5u);
  EXPECT_EQ(kestrova_app::diag::count_chars(emoji), 2u);
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  EXPECT_EQ(kestrova_app::diag::ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
}
