#include "kestrova_core/time.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

using kestrova_core::TimeStamp;

TEST(Iso, RoundsToMillisecondsAndTrimsTheFraction) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* text;
  };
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
  };
  for (const auto& c : cases)
    EXPECT_EQ(kestrova_core::iso(TimeStamp{c.seconds, c.nanos}), c.text) << c.seconds << "/" << c.nanos;
}

TEST(Date, UsesTheZonesOffsetAtTheInstant) {
  const TimeStamp instant{1'700'000'000, 0};  // 22:13:20 UTC
  EXPECT_EQ(kestrova_core::date(kestrova_core::Zone(), instant), "2023-11-14");
  EXPECT_EQ(kestrova_core::date(kestrova_core::Zone::fixed(3 * 3600), instant), "2023-11-15");
  EXPECT_EQ(kestrova_core::date(kestrova_core::Zone::fixed(-23 * 3600), instant), "2023-11-13");

  // New York: EDT (UTC-4) before 2023-11-05 06:00 UTC, EST (UTC-5) after it.
  const auto ny = kestrova_core::zone("America/New_York");
  ASSERT_EQ(ny.name(), "America/New_York");
  EXPECT_EQ(ny.offset_at(1'699'163'999), -4 * 3600);
  EXPECT_EQ(ny.offset_at(1'699'164'000), -5 * 3600);
  // 2023-11-06 04:30 UTC is 00:30 the same day in EDT terms but 23:30 the day before in EST.
  EXPECT_EQ(kestrova_core::date(ny, TimeStamp{1'699'245'000, 0}), "2023-11-05");
  // 2023-03-12 04:30 UTC: EST still (23:30 on the 11th); 07:30 UTC is EDT (03:30 on the 12th).
  EXPECT_EQ(kestrova_core::date(ny, TimeStamp{1'678'595'400, 0}), "2023-03-11");
  EXPECT_EQ(kestrova_core::date(ny, TimeStamp{1'678'606'200, 0}), "2023-03-12");
}

TEST(Zone, UnknownAndEmptyNamesGiveTheSystemZone) {
  const auto system = kestrova_core::zone("").name();
  EXPECT_EQ(kestrova_core::zone("Mars/Base").name(), system);
  EXPECT_EQ(kestrova_core::zone("../../etc/passwd").name(), system);
  EXPECT_EQ(kestrova_core::zone("Asia/Tokyo").offset_at(1'700'000'000), 9 * 3600);
}

TEST(Clocks, UptimeIsMonotonic) {
  const double a = kestrova_core::uptime_now();
  const double b = kestrova_core::uptime_now();
  EXPECT_LE(a, b);
  EXPECT_EQ(kestrova_core::unix_millis(TimeStamp{1, 999'999'999}), 1999);
}

TEST(Rfc3339, ReadsTheFormsTheServiceWrites) {
  struct Case {
    const char* text;
    std::optional<TimeStamp> expected;
  };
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
