/*
 * Checks the conversions between an instant, held as seconds and nanoseconds since 1970, and its
 * text or calendar day. iso and parse_rfc3339 write and read UTC instants, while date first shifts
 * the instant by the offset a Zone has at that moment. Many cases sit at the ends of the 64-bit
 * range, where adding an offset, rounding up or multiplying to milliseconds would overflow.
 */
#include "kestrova_core/time.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

using kestrova_core::TimeStamp;

TEST(Iso, RoundsToMillisecondsAndTrimsTheFractionOverTheWholeRange) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* text;
  };
  // The fraction is rounded to milliseconds and its trailing zeros are dropped, so 120 ms is
  // written as .12. Rounding can carry: 999.6 ms becomes 1000 ms and moves the text on to the next
  // second. At INT64_MAX there is no next second, so the fraction is cut to .999 instead, while
  // INT64_MAX - 1 can still carry. Before 1970 the nanoseconds still count forward, so -1 s and
  // 500,000,000 ns is half a second before midnight.
  const Case cases[] = {
      {1'700'000'000, 0, "2023-11-14T22:13:20Z"},
      {1'700'000'000, 120'000'000, "2023-11-14T22:13:20.12Z"},
      {1'700'000'000, 999'600'000, "2023-11-14T22:13:21Z"},
      {1'700'000'000, 999'499'999, "2023-11-14T22:13:20.999Z"},
      {1'700'000'000, 500'000, "2023-11-14T22:13:20.001Z"},  // a half rounds away from zero
      {1'700'000'000, 499'999, "2023-11-14T22:13:20Z"},
      {1'700'000'000, 5'000'000, "2023-11-14T22:13:20.005Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-1, 500'000'000, "1969-12-31T23:59:59.5Z"},
      {-86'400 * 365, 0, "1969-01-01T00:00:00Z"},
      {951'782'400, 0, "2000-02-29T00:00:00Z"},
      // Beyond the years of the time-zone database, and beyond 2^31 days.
      {253'402'300'800, 0, "10000-01-01T00:00:00Z"},
      {1'000'000'000'000'000, 0, "31690708-07-05T01:46:40Z"},
      {INT64_MAX, 0, "292277026596-12-04T15:30:07Z"},
      // Rounding up would leave the range: the instant is written unrounded.
      {INT64_MAX, 999'600'000, "292277026596-12-04T15:30:07.999Z"},
      {INT64_MAX - 1, 999'600'000, "292277026596-12-04T15:30:07Z"},
      {INT64_MIN, 0, "-292277022657-01-27T08:29:52Z"},
      {INT64_MIN, 400'000'000, "-292277022657-01-27T08:29:52.4Z"},
      {-62'167'219'200, 0, "0000-01-01T00:00:00Z"},
      {-62'167'219'201, 0, "-0001-12-31T23:59:59Z"},
      // Nanoseconds out of their range count as the nearer end.
      {0, -5, "1970-01-01T00:00:00Z"},
      {0, 2'000'000'000, "1970-01-01T00:00:01Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kestrova_core::iso(TimeStamp{c.seconds, c.nanos}), c.text) << c.seconds << "/" << c.nanos;
}

TEST(Date, UsesTheZonesOffsetAtTheInstant) {
  const TimeStamp instant{1'700'000'000, 0};  // 22:13:20 UTC
  EXPECT_EQ(kestrova_core::date(kestrova_core::Zone(), instant), "2023-11-14");
  // Three hours on from 22:13:20 is 01:13:20 the next day, and 23 hours back is 23:13:20 the day
  // before.
  EXPECT_EQ(kestrova_core::date(kestrova_core::Zone::fixed(3 * 3600), instant), "2023-11-15");
  EXPECT_EQ(kestrova_core::date(kestrova_core::Zone::fixed(-23 * 3600), instant), "2023-11-13");

  // New York: EDT (UTC-4) before 2023-11-05 06:00 UTC, EST (UTC-5) after it.
  const auto ny = kestrova_core::zone("America/New_York");
  // This has to hold before the offsets are checked, because a name that isn't found gives the
  // system's zone and the results would then depend on the machine.
  ASSERT_EQ(ny.name(), "America/New_York");
  EXPECT_EQ(ny.offset_at(1'699'163'999), -4 * 3600);
  EXPECT_EQ(ny.offset_at(1'699'164'000), -5 * 3600);
  // 2023-11-06 04:30 UTC is 00:30 the same day in EDT terms but 23:30 the day before in EST.
  EXPECT_EQ(kestrova_core::date(ny, TimeStamp{1'699'245'000, 0}), "2023-11-05");
  // 2023-03-12 04:30 UTC: EST still (23:30 on the 11th); 07:30 UTC is EDT (03:30 on the 12th).
  EXPECT_EQ(kestrova_core::date(ny, TimeStamp{1'678'595'400, 0}), "2023-03-11");
  EXPECT_EQ(kestrova_core::date(ny, TimeStamp{1'678'606'200, 0}), "2023-03-12");
}

TEST(Date, InstantsAtTheEndsOfTheRangeKeepTheirDay) {
  const auto ny = kestrova_core::zone("America/New_York");
  // Adding a positive offset to INT64_MAX, or a negative one to INT64_MIN, doesn't fit 64 bits.
  // The day must still come out right rather than wrap round to the other end of the range.
  const struct {
    kestrova_core::Zone zone;
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {kestrova_core::Zone::fixed(3 * 3600), INT64_MAX, "292277026596-12-04"},
      {kestrova_core::Zone::fixed(-3 * 3600), INT64_MIN, "-292277022657-01-27"},
      {kestrova_core::Zone::fixed(14 * 3600), 1'000'000'000'000'000, "31690708-07-05"},
      // The database answers for years up to 9999; later instants take December's offset
      // there (UTC-5), earlier ones that of the year 1.
      {ny, INT64_MAX, "292277026596-12-04"},
      {ny, 253'402'318'800, "10000-01-01"},  // 10000-01-01T05:00Z, midnight in New York
      {ny, 253'402'318'799, "9999-12-31"},
      {ny, INT64_MIN, "-292277022657-01-27"},
  };
  for (const auto& c : cases) EXPECT_EQ(kestrova_core::date(c.zone, TimeStamp{c.seconds, 0}), c.text) << c.seconds;
  // 253,402,300,799 is the last second of the year 9999, whose offset is kept for later instants.
  EXPECT_EQ(ny.offset_at(INT64_MAX), ny.offset_at(253'402'300'799));
}

TEST(Zone, UnknownAndEmptyNamesGiveTheSystemZone) {
  const auto system = kestrova_core::zone("").name();
  // Compared with the system zone's own name instead of a fixed one, so the test passes wherever
  // it is run. A name that looks like a path is treated like any other unknown name.
  EXPECT_EQ(kestrova_core::zone("Mars/Base").name(), system);
  EXPECT_EQ(kestrova_core::zone("../../etc/passwd").name(), system);
  EXPECT_EQ(kestrova_core::zone("Asia/Tokyo").offset_at(1'700'000'000), 9 * 3600);
}

TEST(Clocks, UptimeIsMonotonic) {
  const double a = kestrova_core::uptime_now();
  const double b = kestrova_core::uptime_now();
  EXPECT_LE(a, b);
  // Milliseconds are cut here, not rounded as in iso: 1 s and 999,999,999 ns gives 1999, not 2000.
  EXPECT_EQ(kestrova_core::unix_millis(TimeStamp{1, 999'999'999}), 1999);
  // A thousand times these seconds doesn't fit 64 bits, so the result stops at the nearer end of
  // the range.
  EXPECT_EQ(kestrova_core::unix_millis(TimeStamp{INT64_MAX, 0}), INT64_MAX);
  EXPECT_EQ(kestrova_core::unix_millis(TimeStamp{INT64_MIN, 0}), INT64_MIN);
}

TEST(Rfc3339, ReadsTheFormsTheServiceWrites) {
  struct Case {
    const char* text;
    std::optional<TimeStamp> expected;
  };
  // An offset is subtracted to reach UTC: 00:13:20+02:00 is 22:13:20 the day before. Digits past
  // the ninth are cut, and a leap second, :60, reads as the last nanosecond of second 59, so it
  // stays before the following midnight. The whole text must match: a missing zone, an offset
  // without its colon, a point without digits or a trailing space is refused, as is a day the
  // month doesn't have.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", TimeStamp{1'700'000'000, 0}},
      {"2023-11-14t22:13:20z", TimeStamp{1'700'000'000, 0}},
      {"2023-11-14 22:13:20Z", TimeStamp{1'700'000'000, 0}},
      {"2023-11-14T22:13:20.5Z", TimeStamp{1'700'000'000, 500'000'000}},
      {"2023-11-14T22:13:20.123456789123Z", TimeStamp{1'700'000'000, 123'456'789}},
      {"2023-11-15T00:13:20+02:00", TimeStamp{1'700'000'000, 0}},
      {"2023-11-14T20:43:20-01:30", TimeStamp{1'700'000'000, 0}},
      {"1969-12-31T23:59:59Z", TimeStamp{-1, 0}},
      {"2016-12-31T23:59:60Z", TimeStamp{1'483'228'799, 999'999'999}},
      {"2024-02-29T00:00:00Z", TimeStamp{1'709'164'800, 0}},
      // Past 2038 the day count times 86,400 no longer fits 32 bits.
      {"2038-01-19T03:14:08Z", TimeStamp{2'147'483'648, 0}},
      {"2099-01-01T00:00:00Z", TimeStamp{4'070'908'800, 0}},
      {"9999-12-31T23:59:59Z", TimeStamp{253'402'300'799, 0}},
      // Not time stamps.
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20+0200", std::nullopt},
      {"2023-11-14T22:13:20+24:00", std::nullopt},
      {"2023-11-14", std::nullopt},
      {"1700000000", std::nullopt},
      {"2023-11-14T22:13:20Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kestrova_core::parse_rfc3339(c.text), c.expected) << c.text;
}
