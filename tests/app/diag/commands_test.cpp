/*
 * Runs the page's diagnostics commands in child processes, since the log, the report sink and the
 * forwarding switch are set through free functions and would otherwise carry over into other
 * tests. Two tests have the child write to a temporary folder that the parent reads after the
 * exit; the third passes its result back as the exit code.
 */
#include "kestrova_app/diag/commands.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "kestrova_app/diag/report.hpp"
#include "kestrova_app/logs/sinks.hpp"
#include "support/json_lines.hpp"
#include "support/temp_dir.hpp"

namespace diag = kestrova_app::diag;
namespace logs = kestrova_app::logs;
namespace json = kestrova_core::json;
using kestrova_test::TempDir;

namespace {

// Each word adds three characters, so 67 give 201. The spaces keep any run far below the 32
// characters at which mask_long_tokens acts.
std::string words(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "ab ";
  return text;
}

}  // namespace

TEST(DiagnosticsLogDeathTest, PageLinesAreCutAndLoggedUnderWindow) {
  TempDir dir;
  EXPECT_EXIT(
      {
        logs::init(dir.path());
        for (const char* level : {"warn", "error", "WARN", "info", "debug", ""}) diag::diagnostics_log(level, level);
        diag::diagnostics_log("warn", std::string(3000, 'a'));
        diag::diagnostics_log("error", "login failed, password: hunter2");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  const auto lines = kestrova_test::json_lines(dir / "kestrova.log");
  ASSERT_EQ(lines.size(), 8u);
  const char* levels[] = {"warn", "error", "info", "info", "info", "info"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(lines[i]["level"], levels[i]) << i;
    EXPECT_EQ(lines[i]["target"], "window");
  }
  EXPECT_EQ(lines[6]["message"], std::string(diag::kPageLogChars, 'a'));
  EXPECT_EQ(lines[7]["message"], "login failed, password: ***");
}

TEST(DiagnosticsReportDeathTest, PageExceptionsAreCutThenReported) {
  TempDir dir;
  EXPECT_EXIT(
      {
        std::ofstream out(dir / "reports.jsonl");
        diag::set_report_sink([&](const json::Value& r) { out << json::dump(r) << "\n"; });
        // 201 characters of kind and 6000 of message, cut to 128 and 4096 before cleaning.
        diag::diagnostics_report(words(67), words(2000), std::nullopt, true);
        diag::diagnostics_report("Error", "x", "at a\nat b", false);
        out.close();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  // The child closed its stream before std::_Exit, which runs no destructors and so would not have
  // written out buffered lines.
  const auto reports = kestrova_test::json_lines(dir / "reports.jsonl");
  ASSERT_EQ(reports.size(), 2u);
  const json::Value& entry = reports[0]["exception"]["values"][0];
  // 128 is 42 whole words and "ab", and 4096 is 1365 words and "a", so neither cut ends in a space
  // that trimming could remove.
  EXPECT_EQ(entry["type"], words(67).substr(0, diag::kPageKindChars));
  EXPECT_EQ(entry["value"], words(2000).substr(0, diag::kPageMessageChars));
  EXPECT_FALSE(entry.contains("stacktrace"));
  EXPECT_EQ(reports[0]["level"], "fatal");
  EXPECT_EQ(reports[0]["platform"], "javascript");
  EXPECT_EQ(json::dump(reports[1]["exception"]["values"][0]["stacktrace"]),
            R"({"frames":[{"function":"at b"},{"function":"at a"}]})");
  EXPECT_EQ(reports[1]["level"], "error");
}

namespace {

// Events forwarded around the page switching diagnostics on and then off again.
int forwarded_around_the_switch() {
  int forwarded = 0;
  logs::Sinks sinks(std::nullopt, [&](logs::ForwardRecord) { ++forwarded; }, kestrova_core::log::Level::debug,
                    kestrova_core::log::Level::info);
  // A warning ranks above both levels given to the sinks, so the switch alone decides: the count
  // should go 0, 1, 1.
  const kestrova_core::log::Event event{kestrova_core::log::Level::warn, "kestrova_app::agent", "x", {}};
  sinks.on_event(event);
  diag::diagnostics_set(true);
  sinks.on_event(event);
  diag::diagnostics_set(false);
  sinks.on_event(event);
  return forwarded;
}

}  // namespace

TEST(DiagnosticsSetDeathTest, TurnsForwardingOnAndOff) {
  EXPECT_EXIT(std::_Exit(forwarded_around_the_switch() == 1 ? 0 : 1), testing::ExitedWithCode(0), "");
}
