/*
 * Checks the agent's background work: starting, the loop's passes, refreshes, error handling, the
 * sync after pairing, queued jobs, calibration, sleep and wake, and emitting the view. Tests move
 * the loop by hand with agent::pass and a fake clock, so periods of half an hour take no real
 * time. Replies are scripted by path, and a hook set with before() runs code in the middle of a
 * request to bring about races with the end of a session. Results are read from the request list,
 * the shared state under its lock, and the files in the world's directory.
 */
#include "kestrova_app/agent/agent.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova_app/agent/account.hpp"
#include "kestrova_app/agent/calibration.hpp"
#include "kestrova_app/agent/loop.hpp"
#include "kestrova_app/agent/power.hpp"
#include "kestrova_app/agent/refresh.hpp"
#include "kestrova_app/agent/view.hpp"
#include "kestrova_app/monitor/state.hpp"
#include "kestrova_core/panic.hpp"
#include "kestrova_core/vault/write.hpp"
#include "support/agent_world.hpp"
#include "support/log_capture.hpp"
#include "support/os_fakes.hpp"
#include "support/unguarded.hpp"

namespace agent = kestrova_app::agent;
namespace monitor = kestrova_app::monitor;
namespace json = kestrova_core::json;
using kestrova_app::engine::EngineError;
using kestrova_test::agent_world;
using kestrova_test::member;
using kestrova_test::unguarded;

namespace {

json::Value parse(const char* text) { return kestrova_test::parse_json(text); }

// Calls agent_world() again in the middle of a test, which relies on getting the running world
// back; a fresh one would mean another directory.
std::string agent_file() { return kestrova_test::file_text(agent_world().dir / "agent.json"); }

template <class J>
bool holds(const std::optional<agent::Job>& job) {
  // An empty optional gives false, so a missing job fails the expectation instead of being
  // dereferenced.
  return job && std::holds_alternative<J>(*job);
}

}  // namespace

// GoogleTest runs suites whose names end in DeathTest before the others, so no other test has
// started the agent in this process by then. Renaming the suite would lose that order.
TEST(AgentStartDeathTest, UseBeforeStartStopsWithItsMessageExceptTheQuietOnes) {
  // In this style GoogleTest runs the test program again for each death check, instead of
  // continuing in a forked copy of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // These four may be called before setup is done, for example by a power event, and must then do
  // nothing.
  agent::queue(agent::Sync{});
  agent::emit();
  agent::goodbye("sleep");
  agent::on_wake();
  EXPECT_DEATH(unguarded([] { (void)agent::state(); }), "agent::start runs in setup");
  EXPECT_DEATH(unguarded([] { (void)agent::view(); }), "runs in setup");
  // me() depends on the engine, so it stops with the message for engine::init and not the one for
  // agent::start.
  EXPECT_DEATH(unguarded([] { (void)agent::me(); }), "engine::init runs in setup");
}

TEST(AgentStart, ReadsTheRecordsQueuesOneSyncAndKeepsABadMonitorFileAside) {
  // The callback fills the directory before the agent starts, so that start finds these files. The
  // record lacks localeSent, which must load as empty. The monitor file has text after its JSON,
  // which makes the whole file unreadable.
  auto& w = agent_world([](const std::filesystem::path& dir) {
    std::ofstream(dir / "agent.json") << R"({"consentSeen":true,"owner":"u-1","instantDb":75})";
    std::ofstream(dir / "monitor.json") << R"({"dose":{"hours":{}}} trailing)";
  });
  // Exactly one Sync is waiting after a start, which is why other tests take a job off before they
  // look for their own.
  EXPECT_TRUE(holds<agent::Sync>(w.next_job()));
  EXPECT_FALSE(w.next_job());
  {
    std::lock_guard guard(agent::state().lock);
    EXPECT_EQ(agent::state().saved, (agent::Saved{true, "u-1", 75.0, {}}));
  }
  // The unreadable file is renamed, not deleted, so its content is still there to look at.
  EXPECT_TRUE(std::filesystem::exists(w.dir / "monitor.json.bad"));
  EXPECT_TRUE(std::filesystem::is_directory(w.dir / "outbox"));
}

TEST(AgentLoop, UnpairedPassesDropJobsAndOnlyCheckTheVersion) {
  auto& w = agent_world();
  // Takes the start's Sync away, leaving the Call below as the only job for the pass.
  w.next_job();
  w.service.answer_error("/app/public/1.0/version", 0, "network");
  // Unpaired, this job is taken from the queue and dropped: the request list shows the version
  // check alone.
  agent::queue(agent::Call{"/device/public/1.0/update", json::Value::object()});
  agent::pass(w.loop, w.no_wait());
  EXPECT_EQ(w.service.paths(), std::vector<std::string>{"/app/public/1.0/version"});
  EXPECT_FALSE(w.next_job());
  EXPECT_TRUE(w.app->emitted("agent").empty());
  // Next check one period later, not before.
  w.service.clear_sent();
  // The pass at 1,799.9 s is too early to check. Its empty wait then moves the clock past the
  // period, so the following pass makes the one check.
  w.clock.advance(1800 - 0.1);
  agent::pass(w.loop, w.no_wait());
  EXPECT_TRUE(w.service.paths().empty());
  agent::pass(w.loop, w.no_wait());
  EXPECT_EQ(w.service.count("/app/public/1.0/version"), 1);
}

TEST(AgentLoop, A426MakesTheNextPassCheckForcedAndAFailedForcedCheckForcesTheUpdate) {
  auto& w = agent_world();
  // Uses up the first version check, so the next regular one is a whole period away and any check
  // before that must come from the upgrade signal.
  agent::pass(w.loop, w.no_wait());
  w.service.answer_error("/app/public/1.0/version", 0, "network");
  agent::pass(w.loop, w.no_wait());  // not due, nothing
  w.service.set_upgrade();
  // The forced check fails on the network, and the update is then set to "force" without any
  // answer from the service. An unforced check that fails leaves the notice as it was.
  agent::pass(w.loop, w.no_wait());
  {
    std::lock_guard guard(agent::state().lock);
    EXPECT_EQ(json::dump(agent::state().update), R"({"update":"force"})");
  }
  // A later successful check replaces it.
  w.service.answer("/app/public/1.0/version", parse(R"({"update":"soft"})"));
  // Signals again because the regular check is still not due; without it this pass would not ask
  // for the new answer.
  w.service.set_upgrade();
  agent::pass(w.loop, w.no_wait());
  std::lock_guard guard(agent::state().lock);
  EXPECT_EQ(json::dump(agent::state().update), R"({"update":"soft"})");
}

TEST(AgentLoop, PairedPassesRefreshEvery1800SecondsAndEmitWithoutAJob) {
  auto& w = agent_world();
  // Running the Sync would refresh at once and upset the count of passes below.
  w.next_job();
  w.service.sign_in(member());
  agent::pass(w.loop, w.no_wait());
  EXPECT_EQ(w.service.count("/history/public/1.0/summary"), 0);
  // A paired pass emits the view even when it had no job to run.
  EXPECT_EQ(w.app->emitted("agent").size(), 1u);
  // 30 s per empty pass: the refresh falls due after 1,800 s of uptime.
  for (int i = 0; i < 58; ++i) agent::pass(w.loop, w.no_wait());
  EXPECT_EQ(w.service.count("/history/public/1.0/summary"), 0);
  // The 59 passes so far make 59 x 30 = 1,770 s. This one waits until 1,800 s and finds the
  // refresh due.
  agent::pass(w.loop, w.no_wait());
  EXPECT_EQ(w.service.count("/history/public/1.0/summary"), 1);
  EXPECT_EQ(w.service.count("/rules/public/1.0/detail"), 1);
}

TEST(AgentRefresh, UnforcedWithinSixtySecondsIsSkippedAndForcedAlwaysCalls) {
  auto& w = agent_world();
  w.service.sign_in(member());
  // Nothing has been refreshed yet, so even an unforced call goes through.
  agent::refresh(false);
  // Just under sixty seconds after the last refresh an unforced call is still skipped.
  w.clock.advance(59.999);
  agent::refresh(false);
  EXPECT_EQ(w.service.count("/history/public/1.0/summary"), 1);
  agent::refresh(true);
  EXPECT_EQ(w.service.count("/history/public/1.0/summary"), 2);
  // Counted from the forced refresh, which restarts the period. Exactly sixty seconds is enough.
  w.clock.advance(60.0);
  agent::refresh(false);
  EXPECT_EQ(w.service.count("/history/public/1.0/summary"), 3);
  EXPECT_EQ(w.service.sent().back().body, parse(R"({"userId":"u-1"})"));
}

TEST(AgentRefresh, KeepsSummaryAndLimitAndWritesTheRecordOnlyOnChange) {
  auto& w = agent_world();
  w.service.sign_in(member());
  w.service.answer("/history/public/1.0/summary", parse(R"({"listenSec":5})"));
  w.service.answer("/rules/public/1.0/detail", parse(R"({"instantDb":85})"));
  agent::refresh(true);
  // The whole number 85 from the service is kept as a floating-point value and so is written as
  // 85.0.
  EXPECT_EQ(agent_file(), R"({"consentSeen":false,"owner":null,"instantDb":85.0,"localeSent":null})");
  // With the file gone, a second refresh with the same limit would bring it back if it saved
  // without a change.
  std::filesystem::remove(w.dir / "agent.json");
  agent::refresh(true);
  EXPECT_FALSE(std::filesystem::exists(w.dir / "agent.json"));
  // A failed summary keeps the old one and still reads the rules; device scope skips them.
  w.service.answer_error("/history/public/1.0/summary", 500, "server");
  // The summary fails while the session has device scope. The kept summary and the limit of 85
  // below are therefore the ones from the earlier refreshes.
  auto device = member();
  device["sessionScope"] = "device";
  w.service.sign_in(device);
  w.service.clear_sent();
  agent::refresh(true);
  EXPECT_EQ(w.service.paths(), std::vector<std::string>{"/history/public/1.0/summary"});
  std::lock_guard guard(agent::state().lock);
  EXPECT_EQ(json::dump(agent::state().summary), R"({"listenSec":5})");
  EXPECT_EQ(agent::state().saved.instant_db, 85.0);
}

TEST(AgentVersion, EqualNoticesEmitOnceAndFailuresKeepThePreviousOne) {
  auto& w = agent_world();
  w.service.answer("/app/public/1.0/version", parse(R"({"min":1})"));
  // The first check brings a new notice and emits; the second brings an equal one and stays
  // silent.
  agent::check_version(false);
  agent::check_version(false);
  EXPECT_EQ(w.app->emitted("agent").size(), 1u);
  // 1 and 1.0 differ.
  w.service.answer("/app/public/1.0/version", parse(R"({"min":1.0})"));
  agent::check_version(false);
  EXPECT_EQ(w.app->emitted("agent").size(), 2u);
  // A failed unforced check must not erase what is known, so the notice with 1.0 remains.
  w.service.answer_error("/app/public/1.0/version", 0, "network");
  agent::check_version(false);
  std::lock_guard guard(agent::state().lock);
  EXPECT_EQ(json::dump(agent::state().update), R"({"min":1.0})");
}

TEST(AgentErrors, WhichErrorsAreStoredAndWhichEndTheSession) {
  struct Case {
    std::uint16_t status;
    const char* key;
    bool stored;
    bool ends;
  };
  // Status and key both count. A 401 ends the session whatever its key, while auth.session.ended
  // with a 503 is only stored. device.revoked with 403 and auth.refresh.invalid with 400 end it
  // too. A network failure with status 0 is neither stored nor an end.
  const Case cases[] = {
      {401, "anything", false, true},          // stored, then cleared by the end
      {503, "auth.session.ended", true, false},
      {403, "device.revoked", true, true},
      {400, "auth.refresh.invalid", true, true},
      {0, "network", false, false},
      {500, "server", true, false},
  };
  auto& w = agent_world();
  for (const auto& c : cases) {
    w.service.sign_in(member());
    {
      // The rows share one world, so the error and the flag left by the previous row are cleared
      // first.
      std::lock_guard guard(agent::state().lock);
      agent::state().error.reset();
      agent::state().removed = false;
    }
    auto back = agent::handle_engine_error(EngineError(c.status, c.key, "m", "", 0));
    EXPECT_EQ(back.key, c.key);
    EXPECT_EQ(w.service.paired(), !c.ends) << c.status << " " << c.key;
    const auto view = agent::view();
    // An end clears the stored error, so a row that is both stored and ending shows none in the
    // view.
    EXPECT_EQ(!view["error"].is_null(), c.stored && !c.ends) << c.status << " " << c.key;
    EXPECT_EQ(view["removed"], c.ends) << c.status << " " << c.key;
    // The view went out with the outcome.
    EXPECT_EQ(json::dump(w.last_view()), json::dump(view)) << c.status << " " << c.key;
  }
}

TEST(AgentErrors, AnEndingErrorArrivingAfterTheMembersOwnEndIsNeitherKeptNorActedUpon) {
  auto& w = agent_world();
  // Each of these would end a live session, so they test that the handler looks at whether one
  // still exists.
  const EngineError late[] = {EngineError(401, "auth.session.ended", "", "", 0),
                              EngineError(401, "auth.token.invalid", "", "", 0),
                              EngineError(403, "device.revoked", "", "", 0)};
  // The member unpaired here (removed false) or withdrew (removed true); a call of the ended
  // session is then refused.
  for (bool withdrew : {false, true}) {
    for (const auto& error : late) {
      // Every round needs a session of its own, since the round before has ended the last one.
      w.service.sign_in(member());
      if (withdrew) {
        w.service.answer("/member/public/1.0/acceptance/delete", json::Value::object());
        ASSERT_TRUE(agent::delete_acceptance());
      } else {
        ASSERT_TRUE(agent::unpair_device());
      }
      agent::handle_engine_error(error);
      const auto view = agent::view();
      EXPECT_TRUE(view["error"].is_null()) << error.status << " " << error.key << " " << withdrew;
      // The flag must keep the value that the member's own action gave it: a late refusal may not
      // turn an unpairing into a removal.
      EXPECT_EQ(view["removed"], withdrew) << error.status << " " << error.key;
      EXPECT_FALSE(w.service.paired());
    }
  }
}

TEST(AgentSync, FetchesDetailRegistersActivatesTheOutboxAndRunsTheTail) {
  auto& w = agent_world();
  w.next_job();
  auto record = member();
  // Without an acceptance in the record the sync has to fetch the member's details first.
  record.erase("acceptance");
  w.service.sign_in(record);
  auto detail = member();
  // The fetched record replaces the first one, and its device scope is why the expected paths end
  // with the summary and hold no rules call.
  detail["sessionScope"] = "device";
  w.service.answer("/user/public/1.0/detail", detail);
  w.service.answer("/device/public/1.0/register",
                   parse(R"({"calibration":{"model":"AirPods Pro","offset":2}})"));
  // Of the four entries two are unusable: one has a number as its key and one is not an object.
  // The other two share k1, and the later wins as a whole, so the offset is 3.5 and the model from
  // the first is gone.
  w.service.answer("/headphone/public/1.0/list",
                   parse(R"([{"key":"k1","model":"A","offset":1},{"key":5},"x",{"key":"k1","offset":3.5}])"));
  agent::begin();
  EXPECT_EQ(w.service.paths(),
            (std::vector<std::string>{"/user/public/1.0/detail", "/device/public/1.0/register",
                                      "/headphone/public/1.0/list", "/history/public/1.0/summary"}));
  EXPECT_EQ(w.service.user(), detail);
  // The sync has made the member the owner and marked the consent as seen.
  EXPECT_EQ(agent_file(), R"({"consentSeen":true,"owner":"u-1","instantDb":null,"localeSent":null})");
  EXPECT_EQ(kestrova_core::vault::read_file(w.dir / "outbox" / "owner").value_or(""), "u-1");
  auto hints = monitor::hints();
  ASSERT_TRUE(hints);
  ASSERT_EQ(hints->headphones.size(), 1u);
  EXPECT_EQ(hints->headphones.at("k1").model, std::nullopt);
  EXPECT_EQ(hints->headphones.at("k1").offset, 3.5);
  ASSERT_TRUE(hints->register_calibration);
  EXPECT_EQ(hints->register_calibration->offset, 2.0);
  // The tail of the sync: the socket is started once and one forced flush is made.
  EXPECT_EQ(w.sockets.load(), 1);
  EXPECT_EQ(w.forced_flushes.load(), 1);
}

TEST(AgentSync, AcceptedMemberSkipsDetailAndARegistrationFailureStillRunsTheTail) {
  auto& w = agent_world();
  w.service.sign_in(member());
  // The headphone list depends on a successful registration and is skipped here. The refresh, the
  // socket and the flush do not, so they still run.
  w.service.answer_error("/device/public/1.0/register", 500, "server");
  agent::begin();
  EXPECT_EQ(w.service.count("/user/public/1.0/detail"), 0);
  EXPECT_EQ(w.service.count("/headphone/public/1.0/list"), 0);
  EXPECT_EQ(w.service.count("/history/public/1.0/summary"), 1);
  EXPECT_EQ(w.sockets.load(), 1);
  EXPECT_EQ(w.forced_flushes.load(), 1);
  // The sync went on, but the failure is still shown to the member.
  EXPECT_EQ(agent::view()["error"]["status"], 500);
}

TEST(AgentSync, ADetailThatEndsTheSessionStopsTheSync) {
  auto& w = agent_world();
  auto record = member();
  // A required acceptance makes the sync fetch the details, which is the call that is refused
  // here.
  record["acceptance"]["required"] = true;
  w.service.sign_in(record);
  w.service.answer_error("/user/public/1.0/detail", 403, "device.revoked");
  agent::begin();
  // Once the session has ended, registering or opening a socket would act for nobody, so the sync
  // stops after its first request.
  EXPECT_EQ(w.service.paths(), std::vector<std::string>{"/user/public/1.0/detail"});
  EXPECT_EQ(w.sockets.load(), 0);
}

TEST(AgentJobs, DeviceCallsGetTheDeviceFieldsAndOthersAreSentAsGiven) {
  auto& w = agent_world();
  w.service.sign_in(member());
  // The deviceId given by the caller is overwritten with the real one and appVersion is added;
  // other fields stay. The choice goes by the path's start, so even the bare "/device/" below is
  // filled in.
  agent::run_job(agent::Call{"/device/public/1.0/update", parse(R"({"airpodsModel":"AirPods Pro","deviceId":"x"})")});
  agent::run_job(agent::Call{"/headphone/public/1.0/upsert", parse(R"({"key":"k"})")});
  agent::run_job(agent::Call{"/device/", parse(R"({})")});
  auto sent = w.service.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::dump(sent[0].body), R"({"airpodsModel":"AirPods Pro","appVersion":"1.0.1","deviceId":"device-1"})");
  EXPECT_EQ(json::dump(sent[1].body), R"({"key":"k"})");
  EXPECT_EQ(json::dump(sent[2].body), R"({"appVersion":"1.0.1","deviceId":"device-1"})");
}

TEST(AgentJobs, LocaleIsSentOnceAndNotForADeviceScopedSession) {
  auto& w = agent_world();
  w.service.sign_in(member());
  w.service.set_locale("de", "Europe/Berlin");
  agent::run_job(agent::UserUpdate{});
  // The language was stored as sent after the first update, so this second job makes no request.
  agent::run_job(agent::UserUpdate{});
  EXPECT_EQ(w.service.count("/user/public/1.0/update"), 1);
  EXPECT_EQ(json::dump(w.service.sent()[0].body),
            R"({"birthDate":null,"displayName":"Ada","locale":"de","username":null})");
  EXPECT_EQ(agent_file(), R"({"consentSeen":false,"owner":null,"instantDb":null,"localeSent":"de"})");
  auto device = member();
  device["sessionScope"] = "device";
  w.service.sign_in(device);
  // A language that differs from the one sent would normally cause an update, so only the device
  // scope can be what holds it back.
  w.service.set_locale("fr", "");
  agent::run_job(agent::UserUpdate{});
  EXPECT_EQ(w.service.count("/user/public/1.0/update"), 1);
}

TEST(AgentJobs, ALocaleAcceptedAfterTheSessionEndedIsNotKeptForTheNextMember) {
  auto& w = agent_world();
  w.service.sign_in(member());
  w.service.set_locale("de", "");
  // Ends the session while the update is on its way. The service then accepts "de", but storing it
  // after the reset would keep the next member's language from being sent.
  w.service.before("/user/public/1.0/update", [] { agent::ended(); });
  w.service.sign_in(member());
  agent::run_job(agent::UserUpdate{});
  std::lock_guard guard(agent::state().lock);
  EXPECT_EQ(agent::state().saved.locale_sent, std::nullopt);
}

TEST(AgentCalibration, PriorSeedsOnlyTheCurrentUnseededModelWithinTwentyDb) {
  auto& w = agent_world();
  w.service.sign_in(member());
  struct Case {
    const char* model;
    double offset;
    bool seeded_before;
    double want;
  };
  // The service's offset is limited to 20 dB either way: 35 becomes 20 and -50 becomes -20, while
  // 3.5 passes. A prior for a model other than the current one, or for an estimator that is
  // already seeded, changes nothing.
  const Case cases[] = {
      {"AirPods Pro", 35, false, 20}, {"AirPods Pro", -50, false, -20}, {"AirPods Pro", 3.5, false, 3.5},
      {"AirPods Max", 5, false, 0},   {"AirPods Pro", 5, true, 0},
  };
  for (const auto& c : cases) {
    monitor::with_saved([&](monitor::Saved& saved) {
      // Back to offset 0 for each row, so that a wanted 0 means the prior was not applied.
      saved.curves.current = kestrova_core::listen::Estimator{"AirPods Pro", 0, c.seeded_before};
    });
    // Removed for each row so that its return shows a save. The record is written even when the
    // prior was not used.
    std::filesystem::remove(w.dir / "monitor.json");
    w.service.answer("/calibration/public/1.0/prior", json::Value{{"offset", c.offset}});
    agent::prior(c.model);
    monitor::with_saved([&](monitor::Saved& saved) { EXPECT_EQ(saved.curves.current->offset, c.want) << c.offset; });
    EXPECT_TRUE(std::filesystem::exists(w.dir / "monitor.json"));
  }
}

TEST(AgentCalibration, ListAdoptsTheFirstMatchingEntryOnlyForANewFrameKey) {
  auto& w = agent_world();
  w.service.sign_in(member());
  // The first entry is for another key. The second matches but has text where a number belongs,
  // and the search ends there: the usable third entry is not tried, so no frame is stored.
  w.service.answer("/posture/public/1.0/calibration/list",
                   parse(R"([{"airpods":{"key":"other"},"upright":{"x":0,"y":-1,"z":0}},
                             {"airpods":{"key":"p"},"upright":{"x":0,"y":"-1","z":0}},
                             {"airpods":{"key":"p"},"upright":{"x":0,"y":-1,"z":0}}])"));
  agent::calibration_list("uid-1", "p");
  monitor::with_saved([](monitor::Saved& saved) { EXPECT_TRUE(saved.frames.empty()); });
  w.service.answer("/posture/public/1.0/calibration/list",
                   parse(R"([{"airpods":{"key":"p"},"upright":{"x":0,"y":-1,"z":0}}])"));
  agent::calibration_list("uid-1", "p");
  const auto stored = kestrova_core::posture::math::GravityFrame::capture({0, -1, 0});
  monitor::with_saved([&](monitor::Saved& saved) { EXPECT_EQ(saved.frames.at("uid-1"), stored); });
  // A different direction for a uid that already has a frame: the stored one stays.
  w.service.answer("/posture/public/1.0/calibration/list",
                   parse(R"([{"airpods":{"key":"p"},"upright":{"x":1,"y":0,"z":0}}])"));
  agent::calibration_list("uid-1", "p");
  monitor::with_saved([&](monitor::Saved& saved) { EXPECT_EQ(saved.frames.at("uid-1"), stored); });
  // A key given as a number does not match the same digits as text.
  EXPECT_FALSE(agent::match_airpods_key(parse(R"({"airpods":{"key":5}})"), "5"));
}

TEST(AgentCalibration, SaveOutcomesKeepOrDropThePendingCalibration) {
  auto& w = agent_world();
  w.service.sign_in(member());
  const auto pending = parse(R"({"airpods":{"key":"p","model":null},"date":"2023-11-14T22:13:20Z","upright":{"x":0,"y":-1,"z":0}})");
  struct Case {
    std::optional<std::uint16_t> status;  // none: success
    bool kept;
    bool reported;
  };
  // Success drops the pending calibration quietly. A 409 drops it as well but reports the error,
  // since sending the same again would not help. A 503 keeps it and reports, and a network failure
  // keeps it without a report, so both can be tried again.
  const Case cases[] = {{std::nullopt, false, false}, {409, false, true}, {503, true, true}, {0, true, false}};
  for (const auto& c : cases) {
    monitor::with_saved([&](monitor::Saved& saved) { saved.frame_pending = pending; });
    {
      std::lock_guard guard(agent::state().lock);
      // Errors stay in the shared state, so the last row's error would otherwise count as reported
      // by this one.
      agent::state().error.reset();
    }
    if (c.status) w.service.answer_error("/posture/public/1.0/calibration/save", *c.status, "x");
    else w.service.answer("/posture/public/1.0/calibration/save", json::Value::object());
    agent::save_calibration();
    monitor::with_saved([&](monitor::Saved& saved) { EXPECT_EQ(saved.frame_pending.has_value(), c.kept); });
    EXPECT_EQ(!agent::view()["error"].is_null(), c.reported);
  }
  EXPECT_EQ(w.service.sent().back().body, pending);
}

TEST(AgentCalibration, ACalibrationStoredDuringTheUploadStaysPending) {
  auto& w = agent_world();
  w.service.sign_in(member());
  monitor::with_saved([](monitor::Saved& saved) { saved.frame_pending = parse(R"({"date":"a"})"); });
  // A newer calibration replaces the one being uploaded. The 409 belongs to the older one, so
  // before dropping, the code has to find that the pending value is still the one it sent.
  w.service.before("/posture/public/1.0/calibration/save", [] {
    monitor::with_saved([](monitor::Saved& saved) { saved.frame_pending = parse(R"({"date":"b"})"); });
  });
  w.service.answer_error("/posture/public/1.0/calibration/save", 409, "x");
  agent::save_calibration();
  monitor::with_saved([](monitor::Saved& saved) { EXPECT_EQ(saved.frame_pending, parse(R"({"date":"b"})")); });
}

TEST(AgentPower, GoodbyeWhilePairedLogsItsOutcomeAndIsSilentWhileUnpaired) {
  auto& w = agent_world();
  kestrova_test::LogCapture log("kestrova_app::agent");
  agent::goodbye("sleep");
  EXPECT_TRUE(log.events().empty());
  EXPECT_TRUE(w.service.sent().empty());
  w.service.sign_in(member());
  agent::goodbye("sleep");
  w.service.answer_error("/device/public/1.0/away", 500, "server");
  agent::goodbye("power off");
  auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "said goodbye");
  EXPECT_EQ(events[1].message, "goodbye failed");
  EXPECT_EQ(events[1].level, "warn");
  // A failed goodbye is logged only; the member is not shown an error for it.
  EXPECT_TRUE(agent::view()["error"].is_null());
}

TEST(AgentPower, AGoodbyeNotAnsweredInTimeReturnsAfterTheWait) {
  auto& w = agent_world();
  kestrova_test::LogCapture log("kestrova_app::agent");
  w.service.sign_in(member());
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds the request until the test lets it go, so the answer cannot arrive within the 20 ms
  // wait. The hook has its own copy of the shared future.
  w.service.before("/device/public/1.0/away", [released] { released.wait(); });
  agent::goodbye("sleep", std::chrono::milliseconds(20));
  // Only after goodbye has returned; released earlier, the call could be answered in time and
  // there would be no timeout to see.
  release.set_value();
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "goodbye not answered in time");
}

TEST(AgentPower, WakeQueuesAForcedRefreshThenAForcedUploadOnlyWhilePaired) {
  auto& w = agent_world();
  w.next_job();
  agent::on_wake();
  EXPECT_FALSE(w.next_job());
  w.service.sign_in(member());
  agent::on_wake();
  // Initialised left to right, so the refresh must have been queued before the upload.
  auto first = w.next_job(), second = w.next_job();
  ASSERT_TRUE(holds<agent::Refresh>(first));
  EXPECT_TRUE(std::get<agent::Refresh>(*first).force);
  ASSERT_TRUE(holds<agent::Upload>(second));
  EXPECT_TRUE(std::get<agent::Upload>(*second).force);
  EXPECT_FALSE(w.next_job());
}

TEST(AgentPower, SleepSaysGoodbyeAndTheSessionComingBackCatchesUp) {
  using kestrova_core::os::imp::WorkspaceEvent;
  auto& w = agent_world();
  w.next_job();
  w.service.sign_in(member());
  kestrova_test::FakeWorkspace workspace;
  // Connects the two callbacks to the fake workspace, so posted events take the same path as real
  // ones through on_power.
  kestrova_core::os::imp::on_power(
      workspace, [](std::string_view why) { agent::goodbye(why); }, [] { agent::on_wake(); });
  kestrova_test::LogCapture log("kestrova_app::agent");
  workspace.post(WorkspaceEvent::will_sleep);
  EXPECT_EQ(w.service.paths(), std::vector<std::string>{"/device/public/1.0/away"});
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].message, "said goodbye");
  // A session that becomes active again counts as waking, without any wake event having been
  // posted.
  workspace.post(WorkspaceEvent::session_did_become_active);
  EXPECT_TRUE(holds<agent::Refresh>(w.next_job()));
  EXPECT_TRUE(holds<agent::Upload>(w.next_job()));
}

TEST(AgentEmit, SendsTheViewOnlyWhenItChangedButRefreshesTheTrayEachTime) {
  auto& w = agent_world();
  agent::emit();
  agent::emit();
  EXPECT_EQ(w.app->emitted("agent").size(), 1u);
  // Three updates for two emits, because one was made before them. Index 1 is therefore the first
  // emit's text.
  EXPECT_EQ(w.app->tray_calls().size(), 3u);
  EXPECT_EQ(w.app->tray_calls()[1].text, "Kestrova \u00b7 Not paired");
  w.app->fail_emits(true);
  // Signing in changes the view, so the next emit really tries to send and fails.
  w.service.sign_in(member());
  agent::emit();
  w.app->fail_emits(false);
  agent::emit();
  EXPECT_EQ(w.app->emitted("agent").size(), 1u);  // the failed one counts as sent
  agent::notify();
  EXPECT_EQ(json::dump(w.app->emitted("notify").at(0).payload), R"({"kind":"nudge"})");
}

TEST(AgentConcurrency, CommandsEmitsAndPassesRunTogetherAndTheLastViewSentIsCurrent) {
  auto& w = agent_world();
  w.service.sign_in(member());
  // Declared before the threads, so it is destroyed after them and the emitting loop never reads a
  // flag that is gone.
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    while (!stop) agent::emit();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      agent::handle_engine_error(EngineError(500, "server", "", "", 0));
      agent::check_version(i % 2 == 0);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      // Flips a value that the view may show, under the same lock as the other writers.
      std::lock_guard guard(agent::state().lock);
      agent::state().socket = i % 2 == 0;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) agent::queue(agent::Refresh{true});
  });
  // The test thread plays the loop. The wait function ignores its time and takes the next job at
  // once, so passes compete with the threads instead of sleeping.
  for (int i = 0; i < 50; ++i) agent::pass(w.loop, [&](double) { return w.next_job(); });
  // The writers finish first and the emitter is stopped last, so emits overlap with all of their
  // changes. Without setting stop, the final join would never return.
  threads[1].join();
  threads[2].join();
  threads[3].join();
  stop = true;
  threads[0].join();
  // Runs the jobs still waiting, so that nothing can change the view after the last emit.
  w.run_jobs();
  agent::emit();
  // emit skips a view equal to the one it remembers as last sent. The check therefore fails if
  // overlapping emits remembered one view but delivered an older one last.
  EXPECT_EQ(json::dump(w.last_view()), json::dump(agent::view()));
}
