/*
 * Provokes panics, escaped exceptions and fatal signals inside EXPECT_EXIT children, because such
 * an event can end the whole process, and matches how the child ended and what it wrote to stderr.
 * Where files are checked, the parent makes the folder, the child fills kestrova.log and
 * reports.jsonl in it, and the parent reads them after the child is gone. Hooks, sinks and
 * counters set in a child do not reach the parent, so the cases do not disturb one another.
 */
#include "kestrova_app/diag/panic.hpp"

#include <signal.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova_app/diag/report.hpp"
#include "kestrova_app/logs/mask.hpp"
#include "kestrova_app/logs/sinks.hpp"
#include "kestrova_core/log.hpp"
#include "support/json_lines.hpp"
#include "support/temp_dir.hpp"

namespace diag = kestrova_app::diag;
namespace logs = kestrova_app::logs;
namespace json = kestrova_core::json;
using kestrova_test::TempDir;

namespace {

// What start-up does, plus a sink that keeps the reports in a file of the test folder.
void start_up(const TempDir& dir) {
  logs::init(dir.path());
  diag::install_panic_hook();
  // The stream is left undeleted so that the sink can write to it until the process dies. The
  // std::endl in the sink matters too: _Exit and abort skip stream destructors, so an unflushed
  // report would be missing from the file.
  auto* out = new std::ofstream(dir / "reports.jsonl");
  diag::set_report_sink([out](const json::Value& r) { *out << json::dump(r) << std::endl; });
}

bool has_app_frame(const json::Value& frames) {
  for (const auto& frame : frames)
    if (frame["in_app"] == true) return true;
  return false;
}

// The + 1 points at the very next line, where the panic is raised. Keep the two lines adjacent:
// anything put between them makes the expected place wrong.
constexpr int kPanicLine = __LINE__ + 1;
[[noreturn]] void lose_the_outbox() { diag::panic("lost the outbox"); }

}  // namespace

TEST(PanicDeathTest, APanickingThreadIsLoggedReportedAndEndsAlone) {
  TempDir dir;
  // The child exits with 0 only if guard_thread came back with false and the main thread then got
  // past join(). A panic that took the process down would fail the exit code check, and the later
  // warning shows that logging still works.
  EXPECT_EXIT(
      {
        start_up(dir);
        bool finished = true;
        std::thread worker([&] {
          finished = kestrova_core::guard_thread(&lose_the_outbox);
        });
        worker.join();
        KLOG_WARN("kestrova_app::run", "still running");
        std::_Exit(finished ? 1 : 0);
      },
      testing::ExitedWithCode(0), "panicked at .*panic_test.cpp:[0-9]+:\nlost the outbox");

  const auto lines = kestrova_test::json_lines(dir / "kestrova.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["target"], "kestrova_app::diag");
  EXPECT_EQ(lines[0]["message"], "panic: lost the outbox");
  // The log holds the masked form of the path, so the expected text has to go through the same
  // masking before it is compared.
  const std::string place = std::string(__FILE__) + ":" + std::to_string(kPanicLine);
  EXPECT_EQ(lines[0]["place"], logs::mask_text(place));
  EXPECT_EQ(lines[1]["message"], "still running");

  const auto reports = kestrova_test::json_lines(dir / "reports.jsonl");
  ASSERT_EQ(reports.size(), 1u);
  const json::Value& entry = reports[0]["exception"]["values"][0];
  EXPECT_EQ(entry["type"], "panic");
  // The place is a path, which the cleaner redacts.
  EXPECT_EQ(entry["value"], "lost the outbox <redacted>");
  EXPECT_FALSE(entry.contains("mechanism"));
  EXPECT_TRUE(has_app_frame(entry["stacktrace"]["frames"]));
  EXPECT_EQ(reports[0]["level"], "fatal");
  EXPECT_EQ(json::dump(reports[0]["tags"]), R"({"critical":true,"origin":"shell","os":"macos"})");
}

TEST(PanicDeathTest, AnEscapedExceptionIsLoggedAndReportedThenAborts) {
  const struct {
    void (*thrower)();
    const char* payload;
  } cases[] = {
      {[] { throw std::runtime_error("escaped the guard"); }, "escaped the guard"},
      // Without a text of its own, the payload reads "panic".
      {[] { throw 42; }, "panic"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EXIT(
        {
          start_up(dir);
          std::thread(c.thrower).join();
        },
        testing::KilledBySignal(SIGABRT), std::string("panicked at <unknown>:0:\n") + c.payload);
    const auto lines = kestrova_test::json_lines(dir / "kestrova.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["message"], std::string("panic: ") + c.payload);
    EXPECT_EQ(lines[0]["place"], "<unknown>");
    const auto reports = kestrova_test::json_lines(dir / "reports.jsonl");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["exception"]["values"][0]["value"], std::string(c.payload) + " (<unknown>)");
  }
}

// The pattern is anchored at both ends, so a single extra byte on stderr, before or after the
// line, fails the test.
TEST(PanicDeathTest, AFatalSignalWritesOneFixedLineAndStillKills) {
  EXPECT_EXIT(
      {
        diag::install_panic_hook();
        ::raise(SIGSEGV);
      },
      testing::KilledBySignal(SIGSEGV), "^kestrova: fatal signal SIGSEGV\n$");
}

namespace {

// A library that installs its SIGSEGV handler after ours and hands it the faults it does not
// handle, as JavaScriptCore does. Called again and again, the fault is going round.
struct sigaction found_handler {};
int library_calls = 0;
constexpr int kGoingRound = 3;
// Calls 1 to 3 pass the signal on to the handler found at installation. A fourth call means the
// two handlers keep handing it to each other, so the child exits with 3, which is not a death by
// SIGSEGV and fails the test instead of looping forever.
void library_handler(int number) {
  if (++library_calls > kGoingRound) std::_Exit(kGoingRound);
  found_handler.sa_handler(number);
}

}  // namespace

TEST(PanicDeathTest, AFatalSignalStillKillsBehindALibraryHandlerThatCallsOurs) {
  EXPECT_EXIT(
      {
        diag::install_panic_hook();
        struct sigaction library {};
        library.sa_handler = &library_handler;
        sigemptyset(&library.sa_mask);
        ::sigaction(SIGSEGV, &library, &found_handler);
        ::raise(SIGSEGV);
      },
      testing::KilledBySignal(SIGSEGV), "^kestrova: fatal signal SIGSEGV\n$");
}

// The installed hook itself calls install_panic_hook, so the installation runs while the first
// panic is still being handled. That has to end in an abort with its own message.
TEST(PanicDeathTest, InstallingTheHookWhilePanickingAborts) {
  EXPECT_EXIT(
      {
        kestrova_core::set_panic_hook([](const kestrova_core::PanicInfo&) { diag::install_panic_hook(); });
        diag::panic("first");
      },
      testing::KilledBySignal(SIGABRT), "panic hook installed while panicking");
}
