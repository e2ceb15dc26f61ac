/*
 * Checks that parse_version accepts or refuses each text in a table, then that the versions it
 * returns compare in the right order along a list sorted from old to new.
 */
#include "kestrova_app/updater/version.hpp"

#include <gtest/gtest.h>

namespace kestrova_app::updater {
namespace {

TEST(Version, ReadsOnlyStrictSemanticVersions) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The largest unsigned 64-bit number parses and one more is refused, not wrapped. Leading zeros
  // are refused in 01.0.1 and 1.0.1-01 but allowed in build.007.
  const Case cases[] = {
      {"1.0.1", true},
      {"v1.0.1", true},
      {"0.0.0", true},
      {"1.2.3-beta.1", true},
      {"1.2.3-0.a-b.7", true},
      {"1.2.3+build.007", true},
      {"1.2.3-rc.1+exp.sha.5114f85", true},
      {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},
      {"vv1.0.1", false},
      {"V1.0.1", false},
      {"1.0", false},
      {"1.0.1.2", false},
      {"01.0.1", false},
      {"1.00.1", false},
      {"1.0.1-01", false},
      {"1.0.1-", false},
      {"1.0.1+", false},
      {"1.0.1-a..b", false},
      {"1.0.1-a_b", false},
      {" 1.0.1", false},
      {"1.0.1 ", false},
      {"1.0.-1", false},
      {"", false},
      {"+1.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.valid) << c.text;
  // The default accepts the leading v; passing false refuses it.
  EXPECT_FALSE(parse_version("v1.0.1", false));
}

// Numeric parts compare as numbers, so beta.2 precedes beta.11, where text order would reverse
// them.
TEST(Version, OrdersByNumbersThenPreReleaseThenBuild) {
  // Each version is older than the next one.
  const char* ascending[] = {
      "0.9.99",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.0+1",
      "1.0.0+2",
      "1.0.0+10",
      "1.0.0+10.a",
      "1.0.0+b",
      "1.0.1",
      "1.2.0",
      "1.10.0",
      "2.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto older = parse_version(ascending[i]);
    const auto newer = parse_version(ascending[i + 1]);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(older && newer) << ascending[i];
    EXPECT_LT(*older, *newer) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*newer, *older) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(*parse_version("v1.0.2"), *parse_version("1.0.2"));
  // Build parts of equal numeric value still differ when their text does.
  EXPECT_NE(*parse_version("1.0.2+01"), *parse_version("1.0.2+1"));
}

}  // namespace
}  // namespace kestrova_app::updater
