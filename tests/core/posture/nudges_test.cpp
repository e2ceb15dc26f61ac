/*
 * Checks the record of sent reminders that decides whether another may go out. consume takes the
 * current time and a day key, and when it allows a reminder it also records it, so the answers
 * depend on the calls before. The stored form is JSON, written by to_json and read back by
 * read_nudges, which refuses malformed input instead of repairing it.
 */
#include "kestrova_core/posture/nudges.hpp"

#include <gtest/gtest.h>

namespace {

using kestrova_core::posture::Nudges;
using kestrova_core::posture::read_nudges;
namespace json = kestrova_core::json;

constexpr std::int64_t kNoon = 1'700'000'000;

TEST(Nudges, AtMostThreeADayTwentyMinutesApart) {
  struct Call {
    std::int64_t now;
    const char* day;
    bool allowed;
  };
  // The calls run in order on one Nudges, so each row depends on those above it. Refused calls
  // leave no record: the one at 1199 doesn't push back the one at 1200. In the last rows the
  // recorded time is 40001, so 41200 is 1199 s later and refused, while 41201 is exactly 1200 s
  // later and allowed.
  const Call calls[] = {
      {kNoon, "2023-11-14", true},
      {kNoon + 1199, "2023-11-14", false},  // too soon
      {kNoon + 1200, "2023-11-14", true},
      {kNoon + 2400, "2023-11-14", true},
      {kNoon + 40000, "2023-11-14", false},  // three already today
      {kNoon + 40001, "2023-11-15", true},   // a new day forgets the old ones at once
      {kNoon + 40002, "2023-11-15", false},
      // A clock set back: refused until 1200 s after the recorded time.
      {kNoon + 30000, "2023-11-15", false},
      {kNoon + 41200, "2023-11-15", false},
      {kNoon + 41201, "2023-11-15", true},
  };
  Nudges nudges;
  for (const Call& c : calls)
    EXPECT_EQ(nudges.consume(c.now, c.day), c.allowed) << c.now << " " << c.day;
  EXPECT_EQ(nudges.sent, (std::vector<Nudges::Sent>{{kNoon + 40001, "2023-11-15"},
                                                    {kNoon + 41201, "2023-11-15"}}));
}

TEST(Nudges, StoredTimesAtTheEndsOfTheRangeCompareExactly) {
  // The difference between these times can overflow 64 bits, as from INT64_MIN to INT64_MAX, so a
  // plain subtraction would give wrong answers. The day is the same throughout and holds one
  // reminder, which leaves the 1200 s spacing to decide.
  const struct {
    std::int64_t stored;
    std::int64_t now;
    bool allowed;
  } cases[] = {
      {INT64_MIN, INT64_MAX, true},
      {INT64_MIN, 0, true},
      {INT64_MAX, INT64_MIN, false},
      {INT64_MAX, 0, false},
      {INT64_MAX - 1199, INT64_MAX, false},
      {INT64_MAX - 1200, INT64_MAX, true},
  };
  for (const auto& c : cases) {
    auto nudges = read_nudges(*json::parse(R"({"sent":[[)" + std::to_string(c.stored) + R"(,"d"]]})"));
    ASSERT_TRUE(nudges) << c.stored;
    EXPECT_EQ(nudges->consume(c.now, "d"), c.allowed) << c.stored << " then " << c.now;
  }
}

TEST(Nudges, RetainKeyKeepsTheOrderOfTheDaysReminders) {
  Nudges nudges{{{1, "a"}, {2, "b"}, {3, "a"}, {4, "c"}, {5, "a"}}};
  nudges.retain_key("a");
  EXPECT_EQ(nudges.sent, (std::vector<Nudges::Sent>{{1, "a"}, {3, "a"}, {5, "a"}}));
}

TEST(Nudges, JsonFormRoundTrips) {
  // A negative time and a quote inside the day key show that the sign and the escaping survive the
  // round trip.
  const Nudges nudges{{{kNoon, "2023-11-14"}, {-5, "x\"y"}}};
  const std::string text = json::dump(to_json(nudges));
  EXPECT_EQ(text, R"({"sent":[[1700000000,"2023-11-14"],[-5,"x\"y"]]})");
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  auto back = read_nudges(*parsed);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, nudges);
  EXPECT_EQ(json::dump(to_json(Nudges{})), R"({"sent":[]})");
}

TEST(Nudges, ReadingAcceptsOtherKeysAndThePositionalForm) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The positional form is an array whose first element is the list of reminders. Each reminder
  // must be exactly a whole number and a string, and 18446744073709551615 is refused because it
  // doesn't fit a signed 64-bit integer.
  const Case cases[] = {
      {R"({"sent":[[1,"d"]],"later":true})", true},
      {R"([[[1,"d"]]])", true},
      {R"({"sent":[]})", true},
      {R"({})", false},
      {R"({"sent":null})", false},
      {R"({"sent":{}})", false},
      {R"({"sent":[[1.5,"d"]]})", false},
      {R"({"sent":[["1","d"]]})", false},
      {R"({"sent":[[1,2]]})", false},
      {R"({"sent":[[1]]})", false},
      {R"({"sent":[[1,"d",3]]})", false},
      {R"({"sent":[[18446744073709551615,"d"]]})", false},
      {R"([])", false},
      {R"(7)", false},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    auto nudges = read_nudges(*value);
    EXPECT_EQ(bool(nudges), c.ok) << c.text;
    // Accepted texts that hold a reminder must also give the right one; the accepted empty list
    // has no "d" and is skipped.
    if (nudges && std::string_view(c.text).find("\"d\"") != std::string_view::npos) {
      EXPECT_EQ(nudges->sent, (std::vector<Nudges::Sent>{{1, "d"}})) << c.text;
    }
  }
}

}  // namespace
