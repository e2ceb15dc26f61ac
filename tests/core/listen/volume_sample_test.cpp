/*
 * Checks the JSON line written for an estimated volume reading and the rounding behind its
 * numbers: decibels and duration to one decimal, volume to three.
 */
#include "kestrova_core/listen/volume_sample.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace kestrova_core::listen;
namespace json = kestrova_core::json;

TEST(VolumeSample, WritesTheLineWithKeysInByteOrder) {
  Heard heard;
  heard.volume = 0.12345;
  heard.route = Route::airpods;
  heard.model = "AirPods Pro";
  // 78.25 rounds to 78.3, and the bounds lie 6 to either side: 84.25 gives 84.3 and 72.25 gives
  // 72.3.
  EXPECT_EQ(json::dump(volume_sample("2024-03-01T10:00:00.5Z", heard, 78.25, 29.96)),
            R"({"airpodsModel":"AirPods Pro","dbEst":78.3,"dbHigh":84.3,"dbLow":72.3,)"
            R"("durationSec":30.0,"route":"airpods","source":"estimated",)"
            R"("ts":"2024-03-01T10:00:00.5Z","type":"volume","volume":0.123})");

  // Without a model its key is left out, while a missing route is written as other.
  heard.model.reset();
  heard.route.reset();
  heard.volume = 1;
  EXPECT_EQ(json::dump(volume_sample("t", heard, 66, 5)),
            R"({"dbEst":66.0,"dbHigh":72.0,"dbLow":60.0,"durationSec":5.0,"route":"other",)"
            R"("source":"estimated","ts":"t","type":"volume","volume":1.0})");
}

TEST(VolumeSample, NonFiniteValuesAreNull) {
  Heard heard;
  heard.volume = std::numeric_limits<double>::quiet_NaN();
  heard.route = Route::headphones;
  // Infinity plus or minus 6 is still infinite, so both bounds are null too.
  auto line = volume_sample("t", heard, std::numeric_limits<double>::infinity(), std::nan(""));
  for (const char* key : {"dbEst", "dbHigh", "dbLow", "durationSec", "volume"})
    EXPECT_TRUE(line[key].is_null()) << key;
}

TEST(Rounded, HalvesGoAwayFromZero) {
  struct Case {
    double value;
    double scale;
    const char* text;
  };
  // 72.25 times 10 is 722.5, which goes to 723; rounding halves to even would give 722. 1e308
  // times 10 overflows to infinity, hence null.
  const Case cases[] = {
      {78.25, 10, "78.3"},   {-78.25, 10, "-78.3"}, {72.25, 10, "72.3"}, {0.12345, 1000, "0.123"},
      {0.0005, 1000, "0.001"}, {0.04, 10, "0.0"},  {2.5, 1, "3.0"},
      {1e308, 10, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(rounded(c.value, c.scale)), c.text) << c.value;
}
