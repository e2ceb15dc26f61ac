/*
 * Pins the rules that decide how an engine request is keyed, how its answer is read and what
 * follows from a failure. The rules are called directly with plain values, and the current time is
 * passed in, so no service or clock is involved. read_envelope turns a status and body into
 * content or an EngineError carrying the given retry seconds; outcome and is_busy judge such
 * results by their fields.
 */
#include "kestrova_app/engine/rules.hpp"

#include <gtest/gtest.h>

namespace engine = kestrova_app::engine;
namespace json = kestrova_core::json;
using engine::EngineError;
using engine::KeyClass;

TEST(RequestRules, KeyClassComparesTheWholePathByteForByte) {
  // Paths without an exact match fall to lasting, so a trailing slash, other letter case or a
  // query string is enough to lose the read_only class.
  const std::pair<const char*, KeyClass> cases[] = {
      {"/app/public/1.0/version", KeyClass::read_only},
      {"/posture/public/1.0/calibration/list", KeyClass::read_only},
      {"/telemetry/public/1.0/live", KeyClass::read_only},
      {"/device/public/1.0/away", KeyClass::fresh},
      {"/realtime/public/1.0/ticket", KeyClass::fresh},
      {"/app/public/1.0/version/", KeyClass::lasting},
      {"/APP/PUBLIC/1.0/VERSION", KeyClass::lasting},
      {"/app/public/1.0/version?x=1", KeyClass::lasting},
      {"/device/public/1.0/register", KeyClass::lasting},
      {"/telemetry/public/1.0/batch", KeyClass::lasting},
      {"", KeyClass::lasting},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(engine::key_class(path), expected) << path;
}

TEST(RequestRules, FingerprintIgnoresMemberOrderAtEveryDepth) {
  // Both texts hold the same data with members in different order, also inside the object within
  // the array.
  const auto a = *json::parse(R"({"b":1,"a":{"y":[{"d":1,"c":2}],"x":null}})");
  const auto b = *json::parse(R"({"a":{"x":null,"y":[{"c":2,"d":1}]},"b":1})");
  EXPECT_EQ(engine::fingerprint("/p", a), engine::fingerprint("/p", b));
  // The fingerprint is itself JSON: an array of the path and the body with its members sorted.
  EXPECT_EQ(engine::fingerprint("/p", a), R"(["/p",{"a":{"x":null,"y":[{"c":2,"d":1}]},"b":1}])");
  EXPECT_NE(engine::fingerprint("/q", a), engine::fingerprint("/p", a));
  // Numbers keep their written kind, so 1.0 and 1 count as different bodies.
  EXPECT_NE(engine::fingerprint("/p", *json::parse(R"({"b":1.0})")), engine::fingerprint("/p", *json::parse(R"({"b":1})")));
}

TEST(RequestRules, RetryAfterIsAtLeastOneSecondAndWaitsAtMostSixty) {
  // Text that is not a whole number in range gives 1, as do zero and a missing header. One leading
  // plus is accepted, two are not. 18446744073709551615 is the largest 64-bit value; one more
  // overflows and gives 1. The date form of the header is not read and gives 1 as well.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 1}, {"", 1},    {"0", 1},  {"-5", 1},  {"abc", 1},   {"+7", 7},  {"7", 7},
      {"++7", 1},        {"+", 1},   {"7s", 1}, {"1.5", 1}, {"7\x7f", 1}, {"\t7", 1},
      {"18446744073709551615", 18446744073709551615ULL},  {"18446744073709551616", 1},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(engine::parse_retry_after(text), seconds) << text.value_or("<none>");

  // Parsing keeps large values whole; the cap applies only here, so 61 waits 60 seconds.
  EXPECT_EQ(engine::retry_wait(1), std::chrono::seconds(1));
  EXPECT_EQ(engine::retry_wait(60), std::chrono::seconds(60));
  EXPECT_EQ(engine::retry_wait(61), std::chrono::seconds(60));
  EXPECT_EQ(engine::retry_wait(1'000'000'000'000ULL), std::chrono::seconds(60));
  // The cap must come before the conversion to a signed count, where this value could turn into -1
  // and pass as a short wait.
  EXPECT_EQ(engine::retry_wait(18446744073709551615ULL), std::chrono::seconds(60));
}

TEST(RequestRules, EnvelopeInBothStyles) {
  // This message marks a body that is not JSON. A body that parses but is no valid envelope, such
  // as [1,2], gets the same key with an empty message.
  const std::string unexpected(engine::kUnexpectedAnswer);
  struct Case {
    std::uint16_t http;
    const char* body;
    std::optional<json::Value> content;
    EngineError error;
  };
  // An unusable answer under HTTP 200 gets status 0, since 200 would read as success. Under HTTP
  // 500, even an envelope with code 200 and content stays an error. Error members of the wrong
  // type, such as a numeric message, are read as empty text.
  const Case cases[] = {
      {200, R"({"code":200,"message":"OK","content":{"a":1}})", *json::parse(R"({"a":1})"), {}},
      {200, R"({"code":200,"content":null})", json::Value(), {}},
      // A success needs the integer 200 and a content member.
      {200, R"({"code":200,"message":"OK"})", std::nullopt, EngineError(0, "engine.reply", "", "", 3)},
      {200, R"({"code":200.0,"content":1})", std::nullopt, EngineError(0, "engine.reply", "", "", 3)},
      {200, R"({"code":"200","content":1})", std::nullopt, EngineError(0, "engine.reply", "", "", 3)},
      {200, R"([1,2])", std::nullopt, EngineError(0, "engine.reply", "", "", 3)},
      // A refusal inside an HTTP 200 carries the envelope's code as its status.
      {200, R"({"code":409,"message":"Busy","errors":{"messageKey":"exception.operation.pending","errorCode":"40002"}})",
       std::nullopt, EngineError(409, "exception.operation.pending", "Busy", "40002", 3)},
      // Refusals in the HTTP status keep it, whatever the envelope says.
      {404, R"({"code":404,"message":"Gone","errors":{"messageKey":"device.unknown","errorCode":"40401"}})",
       std::nullopt, EngineError(404, "device.unknown", "Gone", "40401", 3)},
      {500, R"({"code":200,"content":1})", std::nullopt, EngineError(500, "", "", "", 3)},
      {401, R"({"code":-1,"message":7,"errors":{"messageKey":1,"errorCode":null}})", std::nullopt,
       EngineError(401, "", "", "", 3)},
      {503, R"({"errors":"x"})", std::nullopt, EngineError(503, "", "", "", 3)},
      // Not JSON.
      {200, "<html>", std::nullopt, EngineError(0, "engine.reply", unexpected, "", 3)},
      {502, "Bad Gateway", std::nullopt, EngineError(502, "engine.reply", unexpected, "", 3)},
      {200, "", std::nullopt, EngineError(0, "engine.reply", unexpected, "", 3)},
  };
  for (const auto& c : cases) {
    const auto result = engine::read_envelope(c.http, c.body, 3);
    // This asks whether content is expected, not what it is: JSON null is a valid success and
    // differs from a missing member.
    if (c.content) {
      ASSERT_TRUE(result) << c.body << " -> " << result.error().debug();
      EXPECT_TRUE(json::strict_equal(*result, *c.content)) << c.body;
    } else {
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error(), c.error) << c.body << " -> " << result.error().debug();
    }
  }
  // Nested past the reader's limit: not JSON, never a crash.
  const std::string deep = R"({"code":200,"content":)" + std::string(20'000, '[') + std::string(20'000, ']') + "}";
  EXPECT_EQ(engine::read_envelope(200, deep, 1).error().key, "engine.reply");
}

TEST(RequestRules, OutcomeOfTheLastResult) {
  using engine::Outcome;
  // std::unexpect builds the EngineError in place from the arguments that follow it.
  const auto err = [](std::uint16_t status, const char* key, const char* code) {
    return std::expected<json::Value, EngineError>(std::unexpect, status, key, "", code, 1);
  };
  // With status 0 the key decides: network is definite, network.lost and engine.reply are
  // uncertain. Code 40002 makes a 409 uncertain while 40001 does not, and 90006 makes even a 400
  // uncertain. A 500 is uncertain unless its code is 90004.
  const std::pair<std::expected<json::Value, EngineError>, Outcome> cases[] = {
      {json::Value(1), Outcome::definite},
      {err(0, "network", ""), Outcome::definite},
      {err(0, "engine.header", ""), Outcome::definite},
      {err(0, "network.lost", ""), Outcome::uncertain},
      {err(0, "engine.reply", ""), Outcome::uncertain},
      {err(409, "x", "40002"), Outcome::uncertain},
      {err(503, "x", "90006"), Outcome::uncertain},
      {err(400, "x", "90006"), Outcome::uncertain},
      {err(409, "x", "40001"), Outcome::definite},
      {err(426, "x", ""), Outcome::definite},
      {err(499, "x", ""), Outcome::definite},
      {err(500, "x", "90004"), Outcome::definite},
      {err(500, "x", ""), Outcome::uncertain},
      {err(503, "x", "90005"), Outcome::uncertain},
  };
  for (const auto& [result, expected] : cases)
    EXPECT_EQ(engine::outcome(result), expected) << (result ? "success" : result.error().debug());

  // Busy needs the matching pair of status and code; with the two codes swapped, neither error is
  // busy.
  EXPECT_TRUE(engine::is_busy(EngineError(409, "", "", "40002", 1)));
  EXPECT_TRUE(engine::is_busy(EngineError(503, "", "", "90006", 1)));
  EXPECT_FALSE(engine::is_busy(EngineError(503, "", "", "40002", 1)));
  EXPECT_FALSE(engine::is_busy(EngineError(409, "", "", "90006", 1)));
}

TEST(RequestRules, RefreshWithinThirtySecondsOfExpiryOrWhenUnreadable) {
  // The clock stands at 20.9 seconds past the minute, so an expiry at second 50 is 29.1 seconds
  // away and due, while second 51 is 30.1 away and not due.
  const kestrova_core::TimeStamp now{1'700'000'000, 900'000'000};  // 2023-11-14T22:13:20.9Z
  EXPECT_TRUE(engine::refresh_due("2023-11-14T22:13:50Z", now));
  EXPECT_FALSE(engine::refresh_due("2023-11-14T22:13:51Z", now));
  // With its offset of two hours removed, this is the same instant as the line before.
  EXPECT_FALSE(engine::refresh_due("2023-11-15T00:13:51+02:00", now));
  // The fraction of the expiry is dropped: 50.999 is 30.099 seconds away but counts as 50, so it
  // is due.
  EXPECT_TRUE(engine::refresh_due("2023-11-14T22:13:50.999Z", now));
  EXPECT_TRUE(engine::refresh_due("2020-01-01T00:00:00Z", now));
  EXPECT_TRUE(engine::refresh_due("tomorrow", now));
  EXPECT_TRUE(engine::refresh_due("", now));
  // At the largest 64-bit second, adding thirty to the clock would overflow; the answer must still
  // be due.
  EXPECT_TRUE(engine::refresh_due("2099-01-01T00:00:00Z", {INT64_MAX, 0}));
}

TEST(RequestRules, HeaderValuesWithLineBreaksOrNulAreRefused) {
  using namespace std::string_view_literals;
  EXPECT_TRUE(engine::header_value_allowed("Bearer abc.def"));
  EXPECT_TRUE(engine::header_value_allowed(""));
  EXPECT_TRUE(engine::header_value_allowed("tab\there"));
  // A line break would end the header and let the rest be read as another one, so CR and LF are
  // each refused wherever they stand.
  EXPECT_FALSE(engine::header_value_allowed("abc\r\nX-Evil: 1"));
  EXPECT_FALSE(engine::header_value_allowed("abc\n"));
  EXPECT_FALSE(engine::header_value_allowed("\rabc"));
  // The sv suffix keeps the full length of four; as a plain literal the text would end at the NUL
  // and the check would see just "ab".
  EXPECT_FALSE(engine::header_value_allowed("ab\0c"sv));
}
