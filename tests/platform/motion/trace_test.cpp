/*
 * Checks the reader of motion traces, a CSV format with a fixed header and 15 fields per sample.
 * read_trace parses a stream and read_trace_file a file; both give either the samples or an error
 * that says what was wrong and where. Rows with non-finite values are dropped quietly, while
 * malformed rows make the whole trace fail.
 */
#include "kestrova_platform/motion/trace.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace kestrova_platform::motion;
using kestrova_core::posture::Quaternion;
using kestrova_core::posture::Vec3;

namespace {

const std::string kHeader = std::string(kTraceHeader) + "\n";

auto read(const std::string& text) {
  std::istringstream in(text);
  return read_trace(in);
}

}  // namespace

TEST(MotionTrace, ReadsEverySampleField) {
  // The rows vary in form on purpose: a CRLF ending, a blank line, spaces around fields and a last
  // row without a newline must all be accepted.
  auto samples = read(kHeader +
                      "10.5,0,0,0.6,0.8,0,-0.1,-0.99,0.01,0.02,0.03,0.4,0.5,0.6,1\r\n"
                      "\n"
                      " 10.52 , 1,0,0,0, 0,0,-1, 0,0,0, 0,0,0, 2\n"
                      "10.54,0,0,0,1,0,0,-1,0,0,0,0,0,0,0");
  ASSERT_TRUE(samples) << samples.error().to_string();
  ASSERT_EQ(samples->size(), 3u);
  const auto& first = (*samples)[0];
  EXPECT_EQ(first.timestamp, 10.5);
  EXPECT_EQ(first.quaternion, (Quaternion{0, 0, 0.6, 0.8}));
  EXPECT_EQ(first.gravity, (Vec3{0, -0.1, -0.99}));
  EXPECT_EQ(first.user_acceleration, (Vec3{0.01, 0.02, 0.03}));
  EXPECT_EQ(first.rotation_rate, (Vec3{0.4, 0.5, 0.6}));
  EXPECT_EQ(first.sensor_location, 1);
  EXPECT_EQ((*samples)[1].timestamp, 10.52);
  EXPECT_EQ((*samples)[1].sensor_location, 2);
  EXPECT_EQ((*samples)[2].sensor_location, 0);
  // A header with no rows is a valid, empty trace and not an error.
  EXPECT_TRUE(read(kHeader)->empty());
}

TEST(MotionTrace, DropsSamplesWithNonFiniteValues) {
  // The dropped row at time 3 must not count towards the rule that time increases, or the row at
  // 1.5 after it would be refused. The time is compared with the last sample kept, which is 1.
  auto samples = read(kHeader +
                      "1,0,0,0,1,0,0,-1,0,0,0,0,0,0,0\n"
                      "2,nan,0,0,1,0,0,-1,0,0,0,0,0,0,0\n"
                      "inf,0,0,0,1,0,0,-1,0,0,0,0,0,0,0\n"
                      "3,0,0,0,1,0,0,-1,0,0,0,0,0,-infinity,0\n"
                      "1.5,0,0,0,1,0,0,-1,0,0,0,0,0,0,0\n");
  ASSERT_TRUE(samples) << samples.error().to_string();
  ASSERT_EQ(samples->size(), 2u);
  EXPECT_EQ((*samples)[0].timestamp, 1);
  EXPECT_EQ((*samples)[1].timestamp, 1.5);
}

TEST(MotionTrace, RefusesTracesItCannotRead) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "line 1: expected the header"},
      {"time,qx,qy\n1,0,0\n", "line 1: expected the header"},
      {kHeader + "1,0,0,0,1,0,0,-1,0,0,0,0,0,0\n", "line 2: expected 15 fields, found 14"},
      {kHeader + "1,0,0,0,1,0,0,-1,0,0,0,0,0,0,0,0\n", "line 2: expected 15 fields, found 16"},
      {kHeader + "1,0,0,0,1,0,0,-1,0,0,0,0,0,0,0\n1,0,0,0,1,0,0,-1,0,0,x,0,0,0,0\n",
       "line 3: \"uz\" is not a number"},
      {kHeader + "1,0,0,0,1,0,0,-1,0,0,0,0,0,0,\n", "line 2: \"location\" is not an integer"},
      {kHeader + "1,0,0,0,1,0,0,-1,0,0,0,0,0,0,1.5\n", "line 2: \"location\" is not an integer"},
      {kHeader + "2,0,0,0,1,0,0,-1,0,0,0,0,0,0,0\n\n2,0,0,0,1,0,0,-1,0,0,0,0,0,0,0\n",
       "line 4: the time does not increase"},
  };
  for (const auto& c : cases) {
    auto samples = read(c.text);
    ASSERT_FALSE(samples) << c.text;
    // Compares the start of the message, so it may go on with more detail after the expected
    // words.
    EXPECT_EQ(samples.error().to_string().rfind(c.error, 0), 0u) << samples.error().to_string();
  }
}

TEST(MotionTrace, ReadsAFileAndNamesItInErrors) {
  kestrova_test::TempDir dir;
  std::ofstream(dir / "trace.csv") << kHeader << "1,0,0,0,1,0,0,-1,0,0,0,0,0,0,0\n";
  auto samples = read_trace_file(dir / "trace.csv");
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 1u);

  auto missing = read_trace_file(dir / "missing.csv");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing.csv"), std::string::npos);
}
