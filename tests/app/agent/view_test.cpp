/*
 * Tests for the function that turns the agent's inputs into the JSON view its page reads. A test
 * fills a ViewInputs with the pairing state, user record, saved settings, live audio or dose,
 * calls build_view and compares the keys it is about. Tables vary the inputs so that a row shows
 * which of them decides. The acceptance answer is also tested by itself, since the same records
 * decide the phase.
 */
#include "kestrova_app/agent/view.hpp"

#include <gtest/gtest.h>

namespace agent = kestrova_app::agent;
namespace json = kestrova_core::json;
using kestrova_core::listen::Route;

namespace {

json::Value parse(const char* text) { return json::parse(text).value(); }

// Starts from inputs that meet the conditions for both an output and a level, so a test can break
// one and see what goes missing. For a db of 70 the range is 64 to 76.
agent::ViewInputs listening(double db) {
  agent::ViewInputs in;
  in.paired = true;
  in.live.active = true;
  in.live.heard.route = Route::airpods;
  in.live.heard.running = true;
  in.live.heard.volume = 0.5;
  in.live.heard.name = "AirPods Pro";
  in.live.heard.model = "AirPods Pro";
  in.live.level = kestrova_app::monitor::Level{db, db - 6, db + 6};
  return in;
}

}  // namespace

TEST(AgentView, WithoutSessionIsThePairingPhaseWithEveryKeyInByteOrder) {
  const auto view = agent::build_view({});
  EXPECT_EQ(json::dump(view),
            R"({"error":null,"holder":null,"instantDb":80.0,"level":null,"localWeekDosePct":null,)"
            R"("login":false,"notifications":null,"online":null,"output":null,"paired":false,)"
            R"("phase":"pairing","platform":"MACOS","posture":null,"removed":false,"socket":false,)"
            R"("summary":null,"update":null,"user":null})");
}

TEST(AgentView, PhaseFollowsSessionAcceptanceAndConsent) {
  struct Case {
    const char* user;
    bool consent;
    const char* phase;
  };
  // An acceptance that is required, or missing for an adult SLAVE, holds the phase even when
  // consent was already seen; after that, consent chooses between consent and main. The text
  // "false" for required counts as not required.
  const Case cases[] = {
      {R"({"acceptance":{"required":false},"role":"SLAVE","memberKind":"ADULT"})", false, "consent"},
      {R"({"acceptance":{"required":false},"role":"SLAVE","memberKind":"ADULT"})", true, "main"},
      {R"({"role":"SLAVE","memberKind":"ADULT"})", true, "acceptance"},
      {R"({"acceptance":null,"role":"SLAVE","memberKind":"CHILD"})", true, "main"},
      {R"({"acceptance":{"required":true},"role":"MASTER"})", true, "acceptance"},
      {R"({"acceptance":{"required":"false"},"role":"MASTER"})", false, "consent"},
      {R"(null)", true, "main"},
      {R"("text")", false, "consent"},
  };
  for (const auto& c : cases) {
    agent::ViewInputs in;
    in.paired = true;
    in.user = parse(c.user);
    in.saved.consent_seen = c.consent;
    EXPECT_EQ(agent::build_view(in)["phase"], c.phase) << c.user << " consent " << c.consent;
  }
}

TEST(AgentView, UserIsCopiedWithOwnFromTheSessionScope) {
  agent::ViewInputs in;
  in.paired = true;
  in.user = parse(R"({"displayName":5,"role":"MASTER","sessionScope":"device","acceptance":{"watchers":["A"]}})");
  // A displayName of the wrong type passes through as it came, an absent memberKind becomes null,
  // and sessionScope shows only through own, where its case matters.
  EXPECT_EQ(json::dump(agent::build_view(in)["user"]),
            R"({"displayName":5,"memberKind":null,"own":true,"role":"MASTER","watchers":["A"]})");
  in.user = parse(R"({"sessionScope":"DEVICE"})");
  EXPECT_EQ(agent::build_view(in)["user"]["own"], false);
}

TEST(AgentView, WatchersArePassedOnAsTheirNames) {
  struct Case {
    const char* watchers;
    const char* names;
  };
  const Case cases[] = {
      {R"(["Jonas","Elena"])", R"(["Jonas","Elena"])"},
      // Records, as a service may send them: their display names.
      {R"([{"id":"usr_1","displayName":"Jonas","relation":"PARENT"},"Elena"])", R"(["Jonas","Elena"])"},
      // Nothing that is not a name reaches the page.
      {R"([{"id":"usr_1"},{"displayName":5},5,null,["Jonas"],"Elena"])", R"(["Elena"])"},
      {R"([])", R"([])"},
      {R"("Jonas")", "null"},
      {R"({"displayName":"Jonas"})", "null"},
  };
  for (const auto& c : cases) {
    agent::ViewInputs in;
    in.paired = true;
    in.user = parse(R"({"acceptance":{"required":true}})");
    // The list is put in after parsing so that a row can hold a value that is no array; such a
    // value gives null, while an empty array stays empty.
    in.user["acceptance"]["watchers"] = parse(c.watchers);
    EXPECT_EQ(json::dump(agent::build_view(in)["user"]["watchers"]), c.names) << c.watchers;
  }
  agent::ViewInputs none;
  none.paired = true;
  none.user = parse(R"({"acceptance":{"required":true}})");
  EXPECT_TRUE(agent::build_view(none)["user"]["watchers"].is_null());
}

TEST(AgentView, LevelBandsAgainstTheLimitAndRounding) {
  struct Case {
    std::optional<double> limit;
    double db;
    const char* level;
  };
  // At or above the limit is loud, up to 5 dB below it is caution, and lower is safe; no saved
  // limit means 80. The band uses the unrounded value: 74.99 would round to 75 and become caution,
  // yet it is safe.
  const Case cases[] = {
      {std::nullopt, 80.0, "loud"}, {std::nullopt, 75.0, "caution"}, {std::nullopt, 74.99, "safe"},
      {70.0, 70.0, "loud"},         {70.0, 65.0, "caution"},          {70.0, 64.9, "safe"},
  };
  for (const auto& c : cases) {
    auto in = listening(c.db);
    in.saved.instant_db = c.limit;
    EXPECT_EQ(agent::build_view(in)["level"]["level"], c.level) << c.db;
  }
  auto in = listening(72.5);
  in.live.level->low = -0.5;
  in.live.level->high = std::nan("");
  const auto level = agent::build_view(in)["level"];
  // Halves round away from zero, 72.5 to 73 and -0.5 to -1, and NaN becomes null because JSON has
  // no number for it.
  EXPECT_EQ(json::dump(level), R"({"db":73.0,"high":null,"level":"safe","low":-1.0})");
  // Rounding -0.4 can give a negative zero, which must not show up as -0.0.
  in.live.level->low = -0.4;
  EXPECT_EQ(json::dump(agent::build_view(in)["level"]["low"]), "0.0");
}

TEST(AgentView, OutputAndLevelNeedAnOpenPeriodAndAudibleHeadphones) {
  struct Case {
    const char* what;
    std::function<void(agent::ViewInputs&)> change;
    bool output;
    bool level;
    bool listening;
  };
  // Volume, mute, running and route take away both the level and listening, a missing estimate
  // takes away only the level, and a closed period takes away the output but keeps the level.
  const Case cases[] = {
      {"listening", [](auto&) {}, true, true, true},
      {"volume at 0.001", [](auto& in) { in.live.heard.volume = 0.001; }, true, false, false},
      {"muted", [](auto& in) { in.live.heard.muted = true; }, true, false, false},
      {"not running", [](auto& in) { in.live.heard.running = false; }, true, false, false},
      {"speaker", [](auto& in) { in.live.heard.route = Route::speaker; }, true, false, false},
      {"no estimate", [](auto& in) { in.live.level.reset(); }, true, false, true},
      {"period closed", [](auto& in) { in.live.active = false; }, false, true, true},
  };
  for (const auto& c : cases) {
    auto in = listening(70);
    c.change(in);
    const auto view = agent::build_view(in);
    EXPECT_EQ(!view["output"].is_null(), c.output) << c.what;
    EXPECT_EQ(!view["level"].is_null(), c.level) << c.what;
    if (c.output) {
      EXPECT_EQ(view["output"]["listening"], c.listening) << c.what;
    }
  }
  auto in = listening(70);
  in.live.heard.route = Route::other;
  EXPECT_EQ(json::dump(agent::build_view(in)["output"]),
            R"({"headphones":false,"listening":false,"model":"AirPods Pro","name":"AirPods Pro","route":"other","running":true})");
  in.live.heard.route.reset();
  EXPECT_TRUE(agent::build_view(in)["output"]["route"].is_null());
}

TEST(AgentView, WeeklyDoseUsesTheAgeOrRoleBudget) {
  const std::int64_t now = 1'700'000'000;
  kestrova_core::listen::Dose dose;
  dose.add(now - 100, 90.0, 3600);
  // The expected figures come from the same Dose, so the test checks which budget is chosen and
  // not the dose formula.
  const double adult_pct = dose.week_percent(now, agent::kAdultBudget);
  const double child_pct = dose.week_percent(now, agent::kChildBudget);
  struct Case {
    const char* user;
    double pct;
  };
  // A valid birth date decides before the role: 2005-11-14 is 18 today and gets the adult budget,
  // while 2005-11-15 is a day short and gets the child budget even as MASTER. A date that does not
  // exist or has another format is ignored, which leaves the role.
  const Case cases[] = {
      {"null", adult_pct},
      {R"({"role":"SLAVE"})", child_pct},
      {R"({"role":"SLAVE","birthDate":"2005-11-14"})", adult_pct},
      {R"({"role":"MASTER","birthDate":"2005-11-15"})", child_pct},
      {R"({"role":"SLAVE","birthDate":"2005-02-30"})", child_pct},
      {R"({"role":"MASTER","birthDate":"14.11.2005"})", adult_pct},
      {R"({"birthDate":"2004-02-29"})", adult_pct},
  };
  for (const auto& c : cases) {
    agent::ViewInputs in;
    in.user = parse(c.user);
    in.dose = dose;
    in.now_unix = now;
    in.today = "2023-11-14";
    EXPECT_DOUBLE_EQ(agent::build_view(in)["localWeekDosePct"].get<double>(), c.pct) << c.user;
  }
  agent::ViewInputs old;
  // An entry 30 days old lies outside the week, so the percentage is 0.0; default inputs give null
  // instead.
  old.dose.add(now - 30 * 86400, 90.0, 3600);
  old.now_unix = now;
  EXPECT_EQ(agent::build_view(old)["localWeekDosePct"], 0.0);
  EXPECT_TRUE(agent::build_view({})["localWeekDosePct"].is_null());
}

TEST(AgentView, AcceptanceAnswers) {
  struct Case {
    const char* record;
    std::optional<bool> answer;
  };
  // The answer has three states: true, false while acceptance is required, and none when an ADULT
  // SLAVE has no acceptance member. memberKind is matched by exact case, so adult is not ADULT.
  const Case cases[] = {
      {R"({"acceptance":{"required":true}})", false},
      {R"({"acceptance":{"required":false},"role":"SLAVE","memberKind":"ADULT"})", true},
      {R"({"role":"SLAVE","memberKind":"ADULT"})", std::nullopt},
      {R"({"role":"SLAVE","memberKind":"adult"})", true},
      {R"({"role":"SLAVE"})", true},
      {R"({"role":"MASTER","memberKind":"ADULT"})", true},
      {R"([1])", true},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::acceptance(parse(c.record)), c.answer) << c.record;
}
