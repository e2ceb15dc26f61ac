/*
 * Checks the JSON reports built from Error chains and from exceptions given as plain texts. The
 * first tests call build_error_report directly and read the value it returns. The death tests go
 * through report_error and report_exception in a child process, because the sink and the count of
 * reports belong to the whole run. The child's exit code or the files it leaves in the folder
 * carry the result back to the parent.
 */
#include "kestrova_app/diag/report.hpp"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "kestrova_app/engine/error.hpp"
#include "kestrova_app/logs/sinks.hpp"
#include "support/json_lines.hpp"
#include "support/temp_dir.hpp"

namespace diag = kestrova_app::diag;
namespace engine = kestrova_app::engine;
namespace json = kestrova_core::json;
using kestrova_core::Error;

namespace kestrova_app::diag::probe {

// Without noinline the function could be merged into its caller, and the stack would then have no
// frame with this name for the test to find.
[[gnu::noinline]] kestrova_core::Error make_error() {
  kestrova_core::Error error("disk full");
  asm volatile("" ::: "memory");  // work after the call: it cannot become a jump that drops this frame
  return error;
}

}  // namespace kestrova_app::diag::probe

TEST(ErrorReport, EngineErrorUnderContextIsReportedRootFirst) {
  // The engine error is the root and the context is wrapped around it, so the chain has two
  // layers: values[0] is the engine error and values[1] the context.
  Error error = engine::as_error(engine::EngineError(503, "server.down", "", "", 5));
  error.context("starting the engine");
  const json::Value report = diag::build_error_report(error, true, diag::kOriginShell);

  const json::Value& values = report["exception"]["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["type"], "EngineError");
  EXPECT_EQ(values[0]["value"], "engine answer 503 server.down");
  // handled is the opposite of the critical argument: true was passed here, so it reads false. The
  // stack sits on the outermost entry, not on the root.
  EXPECT_EQ(json::dump(values[0]["mechanism"]), R"({"handled":false,"type":"chained"})");
  EXPECT_FALSE(values[0].contains("stacktrace"));
  EXPECT_EQ(values[1]["type"], "Context");
  EXPECT_EQ(values[1]["value"], "starting the engine");
  EXPECT_FALSE(values[1]["stacktrace"]["frames"].empty());
  // The chain's text runs outermost first, the entries root first.
  EXPECT_EQ(json::dump(report["contexts"]),
            R"({"chain":{"layers":2,"report":"starting the engine: engine answer 503 server.down"}})");
  EXPECT_EQ(report["level"], "fatal");
  EXPECT_EQ(report["platform"], "native");
  EXPECT_EQ(report["release"], "kestrova@1.0.1");
  EXPECT_EQ(report["environment"], "production");
  EXPECT_EQ(json::dump(report["tags"]), R"({"critical":true,"origin":"shell","os":"macos"})");
  EXPECT_TRUE(std::regex_match(report["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(report["timestamp"].is_number_float());
  EXPECT_GT(report["timestamp"].get<double>(), 1.6e9);
  // Keys in byte order at the top.
  std::vector<std::string> keys;
  for (const auto& [key, _] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"contexts", "environment", "event_id", "exception", "level", "platform",
                                            "release", "tags", "timestamp"}));
}

// Covers the other side of both switches: critical false gives level error and handled true, and
// the window origin turns the platform from native to javascript. Two reports must also never
// share an event_id.
TEST(ErrorReport, PlainErrorsAndOrigins) {
  const json::Value plain = diag::build_error_report(Error("disk full"), false, diag::kOriginShell);
  ASSERT_EQ(plain["exception"]["values"].size(), 1u);
  const json::Value& entry = plain["exception"]["values"][0];
  EXPECT_EQ(entry["type"], "Error");
  EXPECT_EQ(entry["mechanism"]["handled"], true);
  EXPECT_FALSE(entry["stacktrace"]["frames"].empty());
  EXPECT_EQ(plain["level"], "error");

  const json::Value page = diag::build_error_report(Error("x"), false, diag::kOriginWindow);
  EXPECT_EQ(page["platform"], "javascript");
  EXPECT_NE(page["event_id"], plain["event_id"]);
}

// Cleaning applies to the joined chain text as well as to the single entries. The path in the
// context and the word after "token" are both replaced, while the words around them stay.
TEST(ErrorReport, ChainTextsAreCleanedAndCut) {
  Error error("token abc");
  error.context("writing /home/x/state.json");
  const json::Value report = diag::build_error_report(error, false, diag::kOriginShell);
  EXPECT_EQ(report["contexts"]["chain"]["report"], "writing <redacted>: token <redacted>");
  EXPECT_EQ(report["exception"]["values"][0]["value"], "token <redacted>");

  std::string words;
  // 7000 times three characters make 21000. The text is plain ASCII, so size() in bytes equals the
  // number of characters that the limit counts.
  for (int i = 0; i < 7000; ++i) words += "ab ";
  const json::Value long_report = diag::build_error_report(Error(words), false, diag::kOriginShell);
  EXPECT_EQ(long_report["contexts"]["chain"]["report"].get<std::string>().size(), diag::kChainReportChars);
}

TEST(ErrorReport, FramesComeFromWhereTheErrorWasMade) {
  // What counts is the switch at the moment the error is made. The error made while it was on
  // keeps its stack after it goes off, and the one made afterwards has none.
  kestrova_core::set_error_stacks(true);
  const Error error = diag::probe::make_error();
  kestrova_core::set_error_stacks(false);
  ASSERT_NE(error.stack(), nullptr);
  EXPECT_EQ(Error("later").stack(), nullptr);
  const json::Value report = diag::build_error_report(error, false, diag::kOriginShell);
  const json::Value& frames = report["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  // Frames run from the outermost call to the innermost, so the function that made the error comes
  // last.
  EXPECT_EQ(frames.back()["function"], "kestrova_app::diag::probe::make_error()");
  EXPECT_EQ(frames.back()["in_app"], true);
}

TEST(ErrorReportDeathTest, TwentyReportsPerRunButEveryErrorIsLogged) {
  kestrova_test::TempDir dir;
  // Errors and exceptions share one quota: 15 errors and 5 exceptions reach 20, and one more of
  // either kind leaves the count at 20. The child exits with 0 only if both counts match.
  EXPECT_EXIT(
      {
        kestrova_app::logs::init(dir.path());
        int reports = 0;
        diag::set_report_sink([&](const json::Value&) { ++reports; });
        for (int i = 0; i < 15; ++i) diag::report_error(Error("e" + std::to_string(i)), false, diag::kOriginShell);
        for (int i = 0; i < 5; ++i) diag::report_exception("Error", "x", std::nullopt, false, diag::kOriginWindow);
        const int before_cap = reports;
        diag::report_error(Error("e15"), true, diag::kOriginShell);
        diag::report_exception("Error", "y", std::nullopt, false, diag::kOriginWindow);
        std::_Exit(before_cap == 20 && reports == 20 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // Sixteen errors logged, the exceptions not at all.
  const auto lines = kestrova_test::json_lines(dir / "kestrova.log");
  ASSERT_EQ(lines.size(), 16u);
  // The last line is e15, which came after the quota was used up and is logged all the same. Its
  // own ts is put into the expected text because the time differs from run to run; the rest must
  // match byte for byte, key order included.
  EXPECT_EQ(json::dump(lines.back()),
            R"({"critical":true,"error":"e15","level":"error","message":"e15","origin":"shell","target":"kestrova_app::diag","ts":)" +
                json::dump(lines.back()["ts"]) + "}");
}

TEST(ExceptionReportDeathTest, TextsAreCleanedAndTheStackIsOptional) {
  kestrova_test::TempDir dir;
  // The sink writes "\n" without flushing, so the child closes the stream before _Exit, which
  // would otherwise drop the buffered lines.
  EXPECT_EXIT(
      {
        std::ofstream out(dir / "reports.jsonl");
        diag::set_report_sink([&](const json::Value& r) { out << json::dump(r) << "\n"; });
        diag::report_exception("TypeError", "bad \"name\"", std::nullopt, true, diag::kOriginWindow);
        diag::report_exception("panic", "x", "  0: kestrova_app::f\n  1: main\n", false, diag::kOriginShell);
        out.close();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  const auto reports = kestrova_test::json_lines(dir / "reports.jsonl");
  ASSERT_EQ(reports.size(), 2u);
  // Without a stack the stacktrace key is left out altogether, not written as null or as an empty
  // list. The quoted part of the text is redacted together with its quotes.
  EXPECT_EQ(json::dump(reports[0]["exception"]), R"({"values":[{"type":"TypeError","value":"bad <redacted>"}]})");
  EXPECT_EQ(json::dump(reports[0]["contexts"]), "{}");
  EXPECT_EQ(reports[0]["level"], "fatal");
  EXPECT_EQ(reports[0]["platform"], "javascript");
  // The stack text lists the innermost call first and the report lists it last, so frame 1, main,
  // comes before frame 0.
  EXPECT_EQ(json::dump(reports[1]["exception"]["values"][0]["stacktrace"]),
            R"({"frames":[{"function":"main","in_app":false},{"function":"kestrova_app::f","in_app":true}]})");
}
