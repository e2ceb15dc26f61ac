/*
 * Runs the start-up sequence with recorded steps in place of real ones, and checks their order,
 * the choice between a shown and a hidden start, and where a failure stops. A test changes the
 * fields of Recorded, passes the result of steps to setup, and reads calls afterwards. The log
 * tests create a LogCapture first, so that it is listening when the events are written.
 */
#include "kestrova_app/run/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

using kestrova_app::run::setup;
using kestrova_app::run::SetupSteps;
using testing::ElementsAreArray;
using testing::HasSubstr;

// Steps that record their names in order; each answers what its test field says.
struct Recorded {
  // Asking for the two folders or for the tray host leaves no entry here, so those questions do
  // not show up in the expected lists; asking whether the computer is paired does.
  std::vector<std::string> calls;
  std::optional<std::filesystem::path> log_folder = "/state/kestrova";
  std::optional<std::filesystem::path> data_folder = "/data/kestrova";
  kestrova_core::Result<void> engine;
  // An empty value means the tray was created; a string is the reason it was not.
  std::optional<std::string> tray_failure;
  bool paired = false;
  bool tray_hosted = true;
  std::string reported;

  // The lambdas hold a pointer to this object, so it must outlive the returned steps. They read
  // the fields when called, so a field changed after this call still counts; the arguments are
  // fixed here.
  SetupSteps steps(std::vector<std::string> arguments = {"/app/kestrova"}) {
    SetupSteps s;
    s.arguments = std::move(arguments);
    s.log_folder = [this] { return log_folder; };
    s.data_folder = [this] { return data_folder; };
    s.init_logs = [this](const std::filesystem::path& f) { calls.push_back("logs " + f.string()); };
    s.start_engine = [this] {
      calls.push_back("engine");
      return engine;
    };
    s.report_engine_error = [this](const kestrova_core::Error& e) {
      calls.push_back("report");
      reported = e.to_string();
    };
    s.make_panel = [this](const std::filesystem::path& f) { calls.push_back("panel " + f.string()); };
    s.create_tray = [this] {
      calls.push_back("tray");
      return tray_failure;
    };
    s.start_agent = [this](const std::filesystem::path& f) { calls.push_back("agent " + f.string()); };
    s.register_power = [this] { calls.push_back("power"); };
    s.start_updater = [this] { calls.push_back("updater"); };
    s.paired = [this] {
      calls.push_back("paired?");
      return paired;
    };
    s.tray_hosted = [this] { return tray_hosted; };
    s.show_panel = [this] { calls.push_back("show"); };
    s.load_page = [this] { calls.push_back("load"); };
    return s;
  }
};

TEST(Setup, RunsItsStepsInOrderAndLogsTheStart) {
  kestrova_test::LogCapture log("kestrova_app");
  Recorded r;
  ASSERT_TRUE(setup(r.steps()));
  // There is no "paired?" entry: without the hidden switch the panel is shown whatever the answer,
  // and the question is not asked.
  EXPECT_THAT(r.calls, ElementsAreArray({"logs /state/kestrova", "engine", "panel /data/kestrova", "load", "tray",
                                         "agent /data/kestrova", "power", "updater", "show"}));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].message, "Kestrova started");
  // The expected version is a literal and has to change together with the version the program
  // reports.
  EXPECT_EQ(events[0].field("version"), "1.0.1");
  EXPECT_EQ(events[0].field("os"), "macos");
}

TEST(Setup, ThePanelStaysHiddenOnlyForAnExactHiddenSwitchOnAPairedComputer) {
  // A hidden start needs both an argument equal to --hidden and a paired computer. Another case,
  // an added value or a missing letter does not match, and repeating the switch changes nothing.
  const struct {
    std::vector<std::string> arguments;
    bool paired;
    bool shown;
  } cases[] = {
      {{"/app/kestrova", "--hidden"}, true, false},
      {{"/app/kestrova", "--hidden", "--hidden"}, true, false},
      {{"/app/kestrova", "--hidden"}, false, true},
      {{"/app/kestrova"}, true, true},
      {{"/app/kestrova", "--Hidden"}, true, true},
      {{"/app/kestrova", "--hidden=1"}, true, true},
      {{"/app/kestrova", "--hidde"}, true, true},
      {{"--hidden"}, true, false},  // the program path is searched too
  };
  for (const auto& c : cases) {
    Recorded r;
    r.paired = c.paired;
    ASSERT_TRUE(setup(r.steps(c.arguments)));
    const bool shown = std::ranges::find(r.calls, "show") != r.calls.end();
    EXPECT_EQ(shown, c.shown) << testing::PrintToString(c.arguments) << " paired " << c.paired;
  }
}

// Without a tray host the icon never shows, so a hidden start would leave the program running
// with no way to reach it: the panel shows once, and the log says why.
TEST(Setup, AHiddenStartWithoutATrayHostShowsThePanelAndSaysWhy) {
  kestrova_test::LogCapture log("kestrova_app");
  Recorded r;
  r.paired = true;
  r.tray_hosted = false;
  ASSERT_TRUE(setup(r.steps({"/app/kestrova", "--hidden"})));
  EXPECT_EQ(std::ranges::count(r.calls, "show"), 1);
  const auto events = log.events();
  // The first event is the usual start message; the reason for showing the panel follows it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[1].message, HasSubstr("no tray host"));
}

TEST(Setup, WithoutALogFolderItGoesOnWithoutLogging) {
  Recorded r;
  r.log_folder = std::nullopt;
  ASSERT_TRUE(setup(r.steps()));
  // The logging step is skipped altogether, not called with an empty path.
  EXPECT_EQ(r.calls.front(), "engine");
}

TEST(Setup, AFailingStepEndsTheSetUpWithItsErrorAndNothingAfterItRuns) {
  // The lists are compared whole, so a step that ran after the failure would show. The missing
  // data folder stops the run before the engine, although the panel is the first step to receive
  // that folder. An engine failure is reported before setup returns, and a tray failure comes back
  // with its context in front of the reason.
  const struct {
    const char* label;
    std::function<void(Recorded&)> fault;
    std::vector<std::string> calls;
    const char* error;
  } cases[] = {
      {"no data folder", [](Recorded& r) { r.data_folder = std::nullopt; }, {"logs /state/kestrova"},
       "no data folder"},
      {"engine", [](Recorded& r) { r.engine = kestrova_core::fail("Invalid device vault"); },
       {"logs /state/kestrova", "engine", "report"}, "Invalid device vault"},
      {"tray", [](Recorded& r) { r.tray_failure = "the icon cannot be decoded"; },
       {"logs /state/kestrova", "engine", "panel /data/kestrova", "load", "tray"},
       "creating the tray icon: the icon cannot be decoded"},
  };
  for (const auto& c : cases) {
    Recorded r;
    c.fault(r);
    const auto done = setup(r.steps());
    ASSERT_FALSE(done) << c.label;
    EXPECT_THAT(done.error().to_string(), HasSubstr(c.error)) << c.label;
    EXPECT_EQ(r.calls, c.calls) << c.label;
  }
}

TEST(Setup, AnEngineThatCannotStartIsReportedAsACriticalChainFromTheShell) {
  kestrova_test::LogCapture log("kestrova_app::diag");
  // Recorded only notes that a report was made, so the handler is called directly here. The logged
  // error must keep the original cause behind the added context.
  kestrova_app::run::on_engine_start_error(kestrova_core::Error("Invalid device vault"));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[0].field("critical"), "true");
  EXPECT_EQ(events[0].field("origin"), "shell");
  EXPECT_THAT(events[0].field("error"), HasSubstr("starting the engine"));
  EXPECT_THAT(events[0].field("error"), HasSubstr("Invalid device vault"));
}

}  // namespace
