/*
 * Checks sound exposure summed by hour and the average level of a listening window. Dose::add
 * converts a level and a duration to pascal-squared hours, files them under the start of the hour
 * in seconds, and drops hours that began more than a week earlier. week_percent then compares the
 * sum of the week with an allowance, and the JSON form must read back to an equal Dose. Window
 * sums energy, not decibels.
 */
#include "kestrova_core/listen/dose.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace kestrova_core::listen;
namespace json = kestrova_core::json;

namespace {

// The exposure, in pascal-squared hours, of `seconds` at 80 dB (0.2 Pa).
double at_80_db(double seconds) { return 0.04 * seconds / 3600; }

}  // namespace

TEST(Dose, AddsExposureToTheHourThatHoldsTheTime) {
  Dose dose;
  dose.add(3600, 80, 3600);
  EXPECT_NEAR(dose.hours.at(3600), 0.04, 1e-15);
  // 7199 is the last second of the hour that starts at 3600. All 1800 seconds are filed there
  // without being split at the boundary, adding 0.04 / 2 = 0.02.
  dose.add(7199, 80, 1800);
  EXPECT_NEAR(dose.hours.at(3600), 0.06, 1e-15);
  dose.add(7200, 94, 60);
  EXPECT_NEAR(dose.hours.at(7200), 0.016746, 1e-6);
  EXPECT_EQ(dose.hours.size(), 2u);
}

TEST(Dose, HourKeysTruncateTowardZero) {
  // Key 0 covers the times from -3599 to 3599, almost two hours, and -3601 goes to -3600, not down
  // to -7200.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0}, {3599, 0}, {3600, 3600}, {1'700'000'123, 1'699'999'200}, {-1, 0}, {-3600, -3600}, {-3601, -3600},
  };
  for (const auto& [time, hour] : cases) {
    Dose dose;
    dose.add(time, 80, 1);
    ASSERT_EQ(dose.hours.size(), 1u) << time;
    EXPECT_EQ(dose.hours.begin()->first, hour) << time;
  }
}

TEST(Dose, AddPrunesHoursThatStartMoreThanAWeekBefore) {
  const std::int64_t t = 1'000 * 3600 + 1800;
  Dose dose;
  // A week is 168 whole hours, so the cut also falls 1800 seconds into an hour. The second key,
  // one second later than that hour's start, is not one that add would produce; it is planted to
  // test the cut more closely.
  dose.hours = {{t - 604'800 - 1800, 1}, {t - 604'800 - 1799, 2}, {t - 604'800, 3}, {t - 3600, 4}};
  dose.add(t, 80, 10);
  // The hour that holds t − one week starts 1800 s before it, so it goes; one that starts at
  // or after t − one week stays.
  EXPECT_FALSE(dose.hours.contains(t - 604'800 - 1800));
  EXPECT_FALSE(dose.hours.contains(t - 604'800 - 1799));
  EXPECT_TRUE(dose.hours.contains(t - 604'800));
  // What remains is the entry exactly at the cut, the one at t - 3600, and the new hour at t -
  // 1800.
  EXPECT_EQ(dose.hours.size(), 3u);
}

TEST(Dose, NonFiniteExposureIsNotAdded) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Dose dose;
  dose.add(3600, 80, 3600);
  // The last pair is finite, but its power of ten overflows to infinity, so checking the inputs
  // alone would not be enough. Once added, a NaN or an infinity would spoil the hour's sum for
  // good.
  for (auto [level, duration] : {std::pair{nan, 10.0}, {inf, 10.0}, {80.0, nan}, {1e10, 1.0}}) {
    dose.add(3600, level, duration);
    EXPECT_NEAR(dose.hours.at(3600), 0.04, 1e-15) << level << " " << duration;
  }
}

TEST(Dose, WeekPercentCountsHoursStartingWithinTheWeek) {
  const std::int64_t now = 2'000 * 3600 + 900;
  Dose dose;
  EXPECT_EQ(dose.week_percent(now, 1.6), 0);
  dose.hours[now - 604'800 - 1] = 10;  // partly within the week, but starts before it
  EXPECT_EQ(dose.week_percent(now, 1.6), 0);
  dose.hours[now - 604'800] = at_80_db(1800);
  dose.hours[now / 3600 * 3600] = at_80_db(1800);
  // The two half hours give 0.02 + 0.02 = 0.04, which is 2.5 percent of 1.6 and 5 percent of 0.8.
  EXPECT_NEAR(dose.week_percent(now, 1.6), 2.5, 1e-12);
  EXPECT_NEAR(dose.week_percent(now, 0.8), 5, 1e-12);
}

TEST(Dose, JsonKeysAreDecimalHourStartsInNumericOrder) {
  Dose dose;
  // As text "10800" would sort before "3600"; the expected output follows the numbers.
  dose.hours = {{10'800, 0.5}, {-3600, 0.25}, {3600, 1e-9}, {0, 0}, {1'699'999'200, 0.04}};
  const auto text = json::dump(dose.to_json());
  EXPECT_EQ(text,
            R"({"hours":{"-3600":0.25,"0":0.0,"3600":1e-09,"10800":0.5,"1699999200":0.04}})");
  auto back = Dose::from_json(*json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, dose);
}

TEST(Dose, ReadsEveryAcceptedFormAndRefusesBadOnes) {
  struct Case {
    const char* text;
    std::optional<std::map<std::int64_t, double>> hours;  // none: refused
  };
  // A key must be a whole decimal number that fits 64 signed bits. "3600" and "03600" are
  // different names for the same hour, so from_json has to refuse that pair itself.
  const Case cases[] = {
      {R"({"hours":{}})", std::map<std::int64_t, double>{}},
      {R"({"hours":{"7200":1,"3600":2.5},"note":"x"})", std::map<std::int64_t, double>{{3600, 2.5}, {7200, 1}}},
      {R"({"hours":{"-9223372036854775808":1}})", std::map<std::int64_t, double>{{INT64_MIN, 1}}},
      {R"([{"3600":2}])", std::map<std::int64_t, double>{{3600, 2}}},
      {R"({})", std::nullopt},
      {R"({"hours":null})", std::nullopt},
      {R"({"hours":[1]})", std::nullopt},
      {R"({"hours":{"3600.0":1}})", std::nullopt},
      {R"({"hours":{"1e3":1}})", std::nullopt},
      {R"({"hours":{"":1}})", std::nullopt},
      {R"({"hours":{" 3600":1}})", std::nullopt},
      {R"({"hours":{"+3600":1}})", std::nullopt},
      {R"({"hours":{"hour":1}})", std::nullopt},
      {R"({"hours":{"9223372036854775808":1}})", std::nullopt},
      {R"({"hours":{"3600":null}})", std::nullopt},
      {R"({"hours":{"3600":"1"}})", std::nullopt},
      {R"({"hours":{"3600":1,"03600":2}})", std::nullopt},
      {R"([])", std::nullopt},
      {R"([{}, {}])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto dose = Dose::from_json(*parsed);
    if (c.hours) {
      ASSERT_TRUE(dose) << c.text << ": " << dose.error().to_string();
      EXPECT_EQ(dose->hours, *c.hours) << c.text;
    } else {
      EXPECT_FALSE(dose) << c.text;
    }
  }
  // The same name twice is stopped earlier, by the reader.
  EXPECT_FALSE(json::parse(R"({"hours":{"3600":1,"3600":2}})"));
}

TEST(Window, AccumulatesEnergyAndKeepsTheLatestOutput) {
  Window window;
  Heard first;
  first.name = "first";
  Heard second;
  second.name = "second";
  window.add(first, 80, 10);
  window.add(second, 70, 10);
  EXPECT_EQ(window.heard, second);
  EXPECT_EQ(window.seconds, 20);
  // 10 s at 10^8 plus 10 s at 10^7 make 1.1e9. Over 20 s that averages 0.55e8, or 77.4 dB, where
  // averaging the decibels would give 75.
  EXPECT_NEAR(window.energy, 1.1e9, 1e-3);
  EXPECT_NEAR(window.level(), 10 * std::log10(0.55e8), 1e-12);  // 77.4 dB
}
