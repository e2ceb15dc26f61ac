/*
 * Pins the text and JSON forms of the engine's error value, its recovery from beneath added
 * context, and the path of a failed vault save through log, report sink and return value. The
 * first three tests work on values in memory. The last does its work in a child process, which
 * leaves a log and a report file in a temporary directory for the parent to read back.
 */
#include "kestrova_app/engine/error.hpp"

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "kestrova_app/diag/report.hpp"
#include "kestrova_app/logs/sinks.hpp"
#include "support/temp_dir.hpp"

namespace engine = kestrova_app::engine;
namespace json = kestrova_core::json;

TEST(EngineError, TextForms) {
  // The short form gives status and key; the debug form names all five fields, empty ones
  // included.
  const engine::EngineError network(0, "network", "", "", 0);
  EXPECT_EQ(network.display(), "engine answer 0 network");
  EXPECT_EQ(network.debug(), R"(EngineError { status: 0, key: "network", message: "", code: "", retry_after: 0 })");
  // Quotes inside the message must come out escaped, or they would look like the end of the field.
  const engine::EngineError refused(409, "pairing.code.used", "Code \"used\"", "40002", 3);
  EXPECT_EQ(refused.debug(),
            R"(EngineError { status: 409, key: "pairing.code.used", message: "Code \"used\"", code: "40002", retry_after: 3 })");
}

TEST(EngineError, JsonMembersInKeyOrderWithPlainNumbers) {
  EXPECT_EQ(engine::uncertain_error().to_json(),
            R"({"code":"engine","errorCode":"40005","key":"exception.operation.uncertain","message":"","retryAfter":0,"status":409})");
  EXPECT_EQ(engine::EngineError().to_json(),
            R"({"code":"engine","errorCode":"","key":"","message":"","retryAfter":0,"status":0})");
  // The largest 64-bit retry time must keep all its digits: passed through a double,
  // 18446744073709551615 would round to 18446744073709551616.
  const engine::EngineError largest(std::numeric_limits<std::uint16_t>::max(), "k", "m", "c",
                                    std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(largest.to_json(),
            R"({"code":"engine","errorCode":"c","key":"k","message":"m","retryAfter":18446744073709551615,"status":65535})");
  EXPECT_TRUE(json::strict_equal(largest.to_value(), *json::parse(largest.to_json())));
}

TEST(EngineError, IsFoundAtTheRootOfAChain) {
  // Context goes in front of the text and leaves the root in place, so the typed error can still
  // be found; a root of another type gives null.
  kestrova_core::Error error = engine::as_error(engine::uncertain_error());
  error.context("command failed");
  ASSERT_NE(error.root_as<engine::EngineError>(), nullptr);
  EXPECT_EQ(*error.root_as<engine::EngineError>(), engine::uncertain_error());
  EXPECT_EQ(error.to_string(), "command failed: engine answer 409 exception.operation.uncertain");
  EXPECT_EQ(kestrova_core::Error("plain").root_as<engine::EngineError>(), nullptr);
}

TEST(EngineErrorDeathTest, VaultSaveFailureIsReportedThenAnswered) {
  kestrova_test::TempDir dir;
  // Memory changed in the child is lost to the parent, so the answer comes back as the exit code:
  // 0 for the expected error, 1 for another. std::_Exit neither runs destructors nor flushes the
  // stream, hence the explicit close before it.
  EXPECT_EXIT(
      {
        kestrova_app::logs::init(dir.path());
        std::ofstream reports(dir / "reports.jsonl");
        kestrova_app::diag::set_report_sink([&](const json::Value& r) { reports << json::dump(r) << "\n"; });
        const auto answer = engine::on_vault_save_error("keychain locked");
        reports.close();
        std::_Exit(answer == engine::EngineError(0, "vault.unavailable", "", "", 0) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  std::ifstream log(dir / "kestrova.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  const auto logged = json::parse(line);
  ASSERT_TRUE(logged);
  // The message is the context alone, while the error member holds the whole chain with its cause.
  EXPECT_EQ((*logged)["message"], "saving the device vault");
  EXPECT_EQ((*logged)["error"], "saving the device vault: keychain locked");
  EXPECT_EQ((*logged)["critical"], false);
  EXPECT_EQ((*logged)["origin"], "shell");
  std::ifstream reports(dir / "reports.jsonl");
  ASSERT_TRUE(std::getline(reports, line));
  const auto report = json::parse(line);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["level"], "error");
  EXPECT_EQ((*report)["contexts"]["chain"]["report"], "saving the device vault: keychain locked");
}
