#include "kestrova_app/logs/line.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace logs = kestrova_app::logs;
namespace klog = kestrova_core::log;

TEST(LogIso, WritesUtcWithTruncatedMilliseconds) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1.9999, "1970-01-01T00:00:01.999Z"},
      {-0.5, "1969-12-31T23:59:59.500Z"},
      {951782400, "2000-02-29T00:00:00.000Z"},
      {1740816930.25, "2025-03-01T08:15:30.250Z"},
      {4102444799.5, "2099-12-31T23:59:59.500Z"},
      {-62135596800, "0001-01-01T00:00:00.000Z"},
      {253402300800, "10000-01-01T00:00:00.000Z"},
      {std::nan(""), "1970-01-01T00:00:00.000Z"},
      // The fraction of a tiny negative value is a whole second in doubles; the value lies in
      // the last millisecond before the epoch.
      {-1e-17, "1969-12-31T23:59:59.999Z"},
      {-62167219201, "-0001-12-31T23:59:59.000Z"},
      {1e15, "31690708-07-05T01:46:40.000Z"},
      {1e19, "292277026596-12-04T15:30:07.000Z"},
      {-1e19, "-292277022657-01-27T08:29:52.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(logs::iso(c.seconds), c.text) << c.text;
  // The ends of the range are clamped, not undefined.
  EXPECT_FALSE(logs::iso(std::numeric_limits<double>::infinity()).empty());
  EXPECT_FALSE(logs::iso(-std::numeric_limits<double>::infinity()).empty());
}

namespace {

std::string line_of(klog::Level level, std::string_view target, std::string_view message,
                    std::initializer_list<klog::Field> fields, double time = 1740816930.25,
                    klog::CallSite* site = nullptr) {
  const klog::Event event{level, target, message, std::span<const klog::Field>(fields.begin(), fields.size()), site};
  std::string line;
  logs::append_line(line, event, time);
  return line;
}

}  // namespace

TEST(LogLine, GoldenLines) {
  struct Case {
    std::string line;
    const char* expected;
  };
  const Case cases[] = {
      {line_of(klog::Level::info, "kestrova_app::engine", "POST /a -> 200 in 5 ms",
               {{"http.status", 200}, {"http.method", "POST"}, {"ok", true}, {"ratio", 0.5}, {"n", -3}}),
       R"({"http.method":"POST","http.status":200,"level":"info","message":"POST /a -> 200 in 5 ms",)"
       R"("n":-3,"ok":true,"ratio":"0.5","target":"kestrova_app::engine","ts":"2025-03-01T08:15:30.250Z"})"},
      // No message: the empty text.
      {line_of(klog::Level::warn, "window", "", {}),
       R"({"level":"warn","message":"","target":"window","ts":"2025-03-01T08:15:30.250Z"})"},
      // The layer's own keys win over fields of the same name; a text field named "message"
      // becomes the message and is masked as one.
      {line_of(klog::Level::error, "kestrova_core::vault", "ignored",
               {{"ts", "x"}, {"level", 1}, {"target", "t"}, {"message", "token abc"}}),
       R"({"level":"error","message":"token ***","target":"kestrova_core::vault","ts":"2025-03-01T08:15:30.250Z"})"},
      // Text fields are masked like the message; a later field replaces an earlier one.
      {line_of(klog::Level::debug, "kestrova_app::agent", "code: 123456",
               {{"error", "Bearer eyJabc"}, {"who", "ann@example.com"}, {"n", 1}, {"n", 2}, {"f", 1.0}}),
       R"({"error":"Bearer ***","f":"1.0","level":"debug","message":"code: ***","n":2,)"
       R"("target":"kestrova_app::agent","ts":"2025-03-01T08:15:30.250Z","who":"***"})"},
      // Quotes, backslashes, control characters (in their short or long form) and invalid UTF-8
      // are escaped or replaced, never lost.
      {line_of(klog::Level::info, "kestrova_app::x", "say \"hi\"\n\x01\\\x1F. and so on", {{"bytes", "\xFF"}}, 0),
       "{\"bytes\":\"\xEF\xBF\xBD\",\"level\"" R"(:"info","message":"say \"hi\"\n\u0001\\\u001f. and so on","target":"kestrova_app::x",)"
       R"("ts":"1970-01-01T00:00:00.000Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(LogLine, ACallSiteKeepsItsOrderOnlyForEventsThatMatchIt) {
  // One call site, as a macro has, that sees events of other shapes too: names given at run
  // time (the same buffer holding another name), fields in another order, another target.
  // Like a macro's, it outlives the plan it keeps.
  static klog::CallSite site;
  std::string name = "b";
  const auto line = [&](klog::Level level, std::string_view target, std::initializer_list<klog::Field> fields) {
    return line_of(level, target, "m", fields, 0, &site);
  };
  const std::string_view ts = R"("ts":"1970-01-01T00:00:00.000Z")";
  const std::string first = line(klog::Level::info, "t", {{name, 1}, {"n", "x"}});
  name = "z";
  const std::string renamed = line(klog::Level::warn, "t", {{name, 1}, {"n", "x"}});
  const std::string reordered = line(klog::Level::info, "t", {{"n", "x"}, {"b", 1}});
  const std::string retargeted = line(klog::Level::info, "u", {{"b", 1}, {"n", "x"}});
  const std::string again = line(klog::Level::error, "t", {{"b", 2}, {"n", "token y"}});
  EXPECT_EQ(first, R"({"b":1,"level":"info","message":"m","n":"x","target":"t",)" + std::string(ts) + "}");
  EXPECT_EQ(renamed, R"({"level":"warn","message":"m","n":"x","target":"t",)" + std::string(ts) + R"(,"z":1})");
  EXPECT_EQ(reordered, first);
  EXPECT_EQ(retargeted, R"({"b":1,"level":"info","message":"m","n":"x","target":"u",)" + std::string(ts) + "}");
  EXPECT_EQ(again, R"({"b":2,"level":"error","message":"m","n":"token ***","target":"t",)" + std::string(ts) + "}");
}

TEST(LogLine, NonTextFieldNamedMessageDoesNotReplaceTheMessage) {
  logs::Fields recorded;
  recorded.message = "kept";
  recorded.record("message", std::int64_t{5});
  EXPECT_EQ(recorded.message, "kept");
  recorded.record("message", std::string("replaced"));
  EXPECT_EQ(recorded.message, "replaced");
  EXPECT_EQ(kestrova_core::json::dump(logs::fields_json(recorded)), R"({"message":5})");
}
