/*
 * Checks which parsed events are accepted as telemetry, with rows on both sides of the limits. The
 * type selects the rule: a volume event needs a string route and a dbEst from 0 to 150, and a
 * posture event needs a state and a durationSec of at most 3600. The other string types in the
 * table pass whatever else they hold, while a value that is not an object is refused.
 */
#include "kestrova_core/listen/accepted.hpp"

#include <gtest/gtest.h>

namespace listen = kestrova_core::listen;
namespace json = kestrova_core::json;

TEST(Accepted, TelemetryRule) {
  struct Case {
    const char* line;
    bool accepted;
  };
  // Optional members are held to their range only when they are numbers: a dbLow of "80" passes
  // but 151 does not. Limits belong to the type: durationSec ends at 300 for volume, and a score
  // of 1000 passes there while posture refuses 101.
  const Case cases[] = {
      {R"({"type":"volume","route":"airpods","dbEst":80})", true},
      {R"({"type":"volume","route":"airpods","dbEst":150})", true},
      {R"({"type":"volume","route":"airpods","dbEst":0})", true},
      {R"({"type":"volume","route":"airpods","dbEst":150.5})", false},
      {R"({"type":"volume","route":"airpods","dbEst":-1})", false},
      {R"({"type":"volume","route":"airpods"})", false},
      {R"({"type":"volume","route":"airpods","dbEst":null})", false},
      {R"({"type":"volume","route":"airpods","dbEst":"80"})", false},
      {R"({"type":"volume","dbEst":80})", false},
      {R"({"type":"volume","route":5,"dbEst":80})", false},
      {R"({"type":"volume","route":"usb","dbEst":80,"dbLow":"80","dbHigh":null})", true},
      {R"({"type":"volume","route":"usb","dbEst":80,"dbLow":151})", false},
      {R"({"type":"volume","route":"usb","dbEst":80,"dbHigh":-0.1})", false},
      {R"({"type":"volume","route":"usb","dbEst":80,"volume":1})", true},
      {R"({"type":"volume","route":"usb","dbEst":80,"volume":1.2})", false},
      {R"({"type":"volume","route":"usb","dbEst":80,"durationSec":300})", true},
      {R"({"type":"volume","route":"usb","dbEst":80,"durationSec":301})", false},
      {R"({"type":"volume","route":"usb","dbEst":80,"score":1000})", true},
      {R"({"type":"posture","state":"good","durationSec":3600})", true},
      {R"({"type":"posture","state":"good"})", false},
      {R"({"type":"posture","state":"good","durationSec":3600.5})", false},
      {R"({"type":"posture","durationSec":10})", false},
      {R"({"type":"posture","state":"good","durationSec":10,"score":100})", true},
      {R"({"type":"posture","state":"good","durationSec":10,"score":101})", false},
      {R"({"type":"posture","state":"good","durationSec":10,"score":"high"})", true},
      {R"({"type":"event"})", true},
      {R"({"type":"anything","dbEst":-5})", true},
      {R"({"type":5})", false},
      {R"({})", false},
      {R"([{"type":"event"}])", false},
      {R"("event")", false},
  };
  for (const auto& c : cases) {
    auto event = json::parse(c.line);
    // Each line must be valid JSON, so that a refusal comes from the rule and not from the reader.
    ASSERT_TRUE(event) << c.line;
    EXPECT_EQ(listen::accepted(*event), c.accepted) << c.line;
  }
}
