/*
 * Runs the agent's account operations (pairing, acceptance, reading the holder, unpairing and
 * ending a session) against a scripted service and checks what each leaves behind. A test takes
 * the world from agent_world(), scripts replies by path, calls one operation, then reads the
 * result, the emitted view, the requests sent, the job queue and the files under w.dir. The
 * operations share agent::state(), which tests touch under its lock, as well as the monitor's
 * saved record and the outbox. Starting the agent leaves a Sync job waiting, so tests that look at
 * new jobs empty the queue first.
 */
#include "kestrova_app/agent/account.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "kestrova_app/agent/commands.hpp"
#include "kestrova_app/agent/refresh.hpp"
#include "kestrova_app/agent/view.hpp"
#include "kestrova_app/monitor/state.hpp"
#include "kestrova_core/vault/write.hpp"
#include "support/agent_world.hpp"
#include "support/log_capture.hpp"

namespace agent = kestrova_app::agent;
namespace monitor = kestrova_app::monitor;
namespace json = kestrova_core::json;
using kestrova_app::engine::EngineError;
using kestrova_test::agent_world;
using kestrova_test::member;

namespace {

using kestrova_test::file_text;

json::Value parse(const char* text) { return kestrova_test::parse_json(text); }

// Counts by taking jobs off the queue, so it also empties it. Tests call it once before the action
// to drop older jobs and again afterwards to count the new ones.
int queued(kestrova_test::AgentWorld& w) {
  int n = 0;
  while (w.next_job()) ++n;
  return n;
}

}  // namespace

TEST(PairingCode, NormalisesWhatTheMemberTyped) {
  struct Case {
    const char* typed;
    std::optional<std::string> code;
  };
  // Spaces and hyphens are dropped and letters raised, so " abcd-efgh " becomes the eight
  // characters ABCDEFGH. Other separators, such as an underscore or a tab, refuse the whole code
  // instead of being skipped. So do 0, 1, I, L, O and U, a full-width letter (three UTF-8 bytes)
  // and a length of seven or nine.
  const Case cases[] = {
      {" abcd-efgh ", "ABCDEFGH"}, {"2345 6789", "23456789"}, {"abcd_efgh", std::nullopt},
      {"abcd\tefgh", std::nullopt}, {"ABCDEFG\xef\xbc\xa8", std::nullopt}, {"ABCDEFG0", std::nullopt},
      {"ABCDEFG1", std::nullopt},   {"ABCDEFGI", std::nullopt},  {"ABCDEFGL", std::nullopt},
      {"ABCDEFGO", std::nullopt},   {"ABCDEFGU", std::nullopt},  {"ABCDEFG", std::nullopt},
      {"ABCDEFGHJ", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::pairing_code(c.typed), c.code) << c.typed;
}

TEST(AgentPair, LocalChecksRefuseBeforeAnythingIsSent) {
  auto& w = agent_world();
  struct Case {
    std::string code;
    std::string token;
    const char* key;
  };
  // The first row has a bad code and an empty token and expects the code's error, so the code is
  // checked before the token. The token rows cover empty, one character over the limit of 2048, a
  // space inside, and bytes outside ASCII.
  const Case cases[] = {
      {"ABCDEFG0", "", "pairing.code.invalid"},
      {"ABCDEFGH", "", "auth.captcha.invalid"},
      {"ABCDEFGH", std::string(2049, 'a'), "auth.captcha.invalid"},
      {"ABCDEFGH", "tok en", "auth.captcha.invalid"},
      {"ABCDEFGH", "tok\xc3\xa9", "auth.captcha.invalid"},
  };
  for (const auto& c : cases) {
    auto result = agent::redeem_code(c.code, c.token);
    ASSERT_FALSE(result) << c.key;
    // Status 0 marks a refusal made locally, with no HTTP answer behind it; the key is all that
    // the caller gets.
    EXPECT_EQ(result.error(), EngineError(0, c.key, "", "", 0));
  }
  EXPECT_TRUE(w.service.sent().empty());
}

TEST(AgentPair, SuccessClearsRemovedHolderAndErrorThenQueuesASync) {
  auto& w = agent_world();
  // Drops the Sync that starting the agent queued. Without this, the Sync checked below could be
  // that older one and would prove nothing about pairing.
  queued(w);
  {
    // Seeds leftovers of an earlier session, each of which has to be gone after pairing. The block
    // releases the lock before redeem_code works on the same state.
    std::lock_guard guard(agent::state().lock);
    agent::state().removed = true;
    agent::state().holder = parse(R"({"displayName":"X"})");
    agent::state().error = parse(R"({"code":"engine"})");
  }
  w.service.pair_as(member());
  // 2048 characters is the longest token that passes, against 2049 in the refused cases above, and
  // '~' is the last printable ASCII character.
  auto view = agent::redeem_code("abcd-efgh", std::string(2048, '~'));
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["paired"], true);
  EXPECT_EQ((*view)["phase"], "consent");
  EXPECT_EQ((*view)["removed"], false);
  EXPECT_TRUE((*view)["holder"].is_null());
  EXPECT_TRUE((*view)["error"].is_null());
  // The service receives the normalised code, not the text as typed.
  EXPECT_EQ(w.service.sent().at(0).body["code"], "ABCDEFGH");
  EXPECT_TRUE(std::holds_alternative<agent::Sync>(*w.next_job()));
  // The caller's view and the last one emitted must agree, so a page that listens and a page that
  // reads the reply show the same.
  EXPECT_EQ(w.last_view(), *view);
}

TEST(AgentPair, ARefusedRedemptionChangesNothing) {
  auto& w = agent_world();
  // The code and token are valid here, so the refusal comes from the service and its status 409
  // reaches the caller.
  w.service.pair_fails(EngineError(409, "exception.operation.uncertain", "", "40005", 0));
  queued(w);
  auto result = agent::redeem_code("ABCDEFGH", "token");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 409);
  // No Sync and no emitted view: a refused code must not look like a new session to the rest of
  // the agent.
  EXPECT_EQ(queued(w), 0);
  EXPECT_TRUE(w.app->emitted("agent").empty());
}

TEST(AgentSyncNow, ClearsTheErrorStartsTheSocketAndQueuesForcedWork) {
  auto& w = agent_world();
  w.service.sign_in(member());
  queued(w);
  // The version call is set to fail with status 0. The view returned below must still have no
  // error.
  w.service.answer_error("/app/public/1.0/version", 0, "network");
  {
    std::lock_guard guard(agent::state().lock);
    agent::state().error = parse(R"({"code":"engine","status":500})");
  }
  auto view = agent::sync_now();
  EXPECT_TRUE(view["error"].is_null());
  EXPECT_EQ(w.sockets.load(), 1);
  // Declarators are initialised left to right, so the refresh has to be first in the queue and the
  // upload second.
  auto refresh = w.next_job(), upload = w.next_job();
  ASSERT_TRUE(refresh && std::holds_alternative<agent::Refresh>(*refresh));
  EXPECT_TRUE(std::get<agent::Refresh>(*refresh).force);
  ASSERT_TRUE(upload && std::holds_alternative<agent::Upload>(*upload));
  EXPECT_TRUE(std::get<agent::Upload>(*upload).force);
}

TEST(AgentAccept, SendsTheWatchersRereadsTheMemberAndClearsTheOutbox) {
  auto& w = agent_world();
  auto record = member();
  // A watchers value that is not a list must not stop the acceptance; it is sent as an empty list,
  // as the body below shows.
  record["acceptance"] = parse(R"({"required":true,"watchers":"not a list"})");
  w.service.sign_in(record);
  // Leaves one unsent event in the outbox, so the check that acceptance clears it has something to
  // find.
  monitor::with_outbox([](kestrova_core::outbox::Outbox& outbox) {
    (void)outbox.activate("u-1");
    (void)outbox.append(parse(R"({"type":"event","ts":"2023-11-14T22:13:20Z","name":"x"})"));
  });
  // The reread returns a member whose acceptance is no longer marked as required, and the view is
  // built from that record.
  w.service.answer("/user/public/1.0/detail", member());
  queued(w);
  auto view = agent::create_acceptance();
  ASSERT_TRUE(view);
  EXPECT_EQ(json::dump(w.service.sent().at(0).body), R"({"watchers":[]})");
  EXPECT_EQ((*view)["phase"], "consent");
  // Either a missing pending file or an empty one counts as a cleared outbox.
  EXPECT_FALSE(std::filesystem::exists(w.dir / "outbox" / "pending.jsonl") &&
               !file_text(w.dir / "outbox" / "pending.jsonl").empty());
  EXPECT_EQ(queued(w), 1);
}

TEST(AgentAccept, FailuresReturnTheRightErrorAndKeepTheOutbox) {
  auto& w = agent_world();
  w.service.sign_in(member());
  // Both calls fail. The reread is made even though the create was refused, and its error is the
  // one returned.
  w.service.answer_error("/member/public/1.0/acceptance/create", 500, "create");
  w.service.answer_error("/user/public/1.0/detail", 502, "detail");
  auto both = agent::create_acceptance();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().key, "detail");
  auto changed = member();
  changed["displayName"] = "Changed";
  // Now the reread succeeds while the create still answers 500, since a scripted reply stays until
  // it is replaced. The create's error is returned, yet the reread member is kept.
  w.service.answer("/user/public/1.0/detail", changed);
  queued(w);
  auto created = agent::create_acceptance();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().key, "create");
  EXPECT_EQ(w.service.user()["displayName"], "Changed");
  // A failed acceptance queues no follow-up work, unlike the single job after a successful one.
  EXPECT_EQ(queued(w), 0);
}

TEST(AgentHolder, StoresTheHolderTreatsNotFoundAsNoneAndKeepsItOnOtherErrors) {
  auto& w = agent_world();
  w.service.answer("/device/public/1.0/holder", parse(R"({"displayName":"Mo","email":"m@x"})"));
  auto held = agent::read_holder();
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["holder"]["displayName"], "Mo");
  // A server error is returned to the caller but says nothing about who holds the device, so the
  // holder read earlier stays in the view.
  w.service.answer_error("/device/public/1.0/holder", 500, "server");
  EXPECT_FALSE(agent::read_holder());
  EXPECT_EQ(agent::view()["holder"]["displayName"], "Mo");
  // 404 is an answer, not a failure: the call succeeds and the holder becomes null.
  w.service.answer_error("/device/public/1.0/holder", 404, "device.not.found");
  auto none = agent::read_holder();
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["holder"].is_null());
}

TEST(AgentUnpair, LogsOutReleasesAndEndsWithRemovedCleared) {
  auto& w = agent_world();
  w.service.sign_in(member());
  // A failed logout does not stop the removal: the release and the holder read still follow, in
  // that order.
  w.service.answer_error("/credential/public/1.0/logout", 500, "server");
  auto view = agent::unpair_device();
  ASSERT_TRUE(view);
  EXPECT_EQ(w.service.paths(), (std::vector<std::string>{"/credential/public/1.0/logout", "/device/public/1.0/release",
                                                         "/device/public/1.0/holder"}));
  EXPECT_EQ((*view)["paired"], false);
  EXPECT_EQ((*view)["phase"], "pairing");
  // Stays false because the member unpaired here; withdrawing the acceptance sets it to true.
  EXPECT_EQ((*view)["removed"], false);
  // Not paired (a computer still held by another account): no logout.
  w.service.clear_sent();
  ASSERT_TRUE(agent::unpair_device());
  EXPECT_EQ(w.service.paths(), (std::vector<std::string>{"/device/public/1.0/release", "/device/public/1.0/holder"}));
}

TEST(AgentUnpair, AfterARemovalThatSucceededTheHolderIsReadAgain) {
  auto& w = agent_world();
  // Puts an old holder into the state before each case, so that what the view holds afterwards can
  // only come from the unpairing.
  const auto show_holder = [] {
    std::lock_guard guard(agent::state().lock);
    agent::state().holder = parse(R"({"displayName":"Mo","email":"m@x"})");
  };
  struct Case {
    const char* what;
    std::optional<std::uint16_t> failure;  // the holder read's failure, none for a reply
    const char* holder;                    // what the view then holds
  };
  const Case cases[] = {
      {"no account holds it any more", 404, "null"},
      {"the service names another account", std::nullopt, R"({"displayName":"Ada","email":"a@x"})"},
      {"the read fails: the removed account is not shown", 500, "null"},
  };
  for (const auto& c : cases) {
    show_holder();
    // Empties the request record, so the count of holder reads below covers this case alone.
    w.service.clear_sent();
    // The key is an arbitrary word, so the 404 row shows that "no holder" is recognised by status
    // and not by key.
    if (c.failure) w.service.answer_error("/device/public/1.0/holder", *c.failure, "any");
    else w.service.answer("/device/public/1.0/holder", parse(R"({"displayName":"Ada","email":"a@x"})"));
    auto view = agent::unpair_device();
    ASSERT_TRUE(view) << c.what;
    EXPECT_EQ(json::dump((*view)["holder"]), c.holder) << c.what;
    EXPECT_EQ(w.last_view()["holder"], (*view)["holder"]) << c.what;
    EXPECT_EQ(w.service.count("/device/public/1.0/holder"), 1) << c.what;
  }
  // A removal that failed changes nothing: the holder stays and is not read.
  show_holder();
  w.service.clear_sent();
  w.service.release_fails(EngineError(500, "server", "", "", 0));
  ASSERT_FALSE(agent::unpair_device());
  EXPECT_EQ(agent::view()["holder"]["displayName"], "Mo");
  EXPECT_EQ(w.service.count("/device/public/1.0/holder"), 0);
}

TEST(AgentUnpair, ARefreshInFlightWhileTheMemberUnpairsLeavesNothingBehind) {
  auto& w = agent_world();
  w.service.sign_in(member());
  w.service.answer("/rules/public/1.0/detail", parse(R"({"instantDb":70})"));
  // This reply arrives for a session that has ended meanwhile, so its value must not show up in
  // the view.
  w.service.answer("/history/public/1.0/summary", parse(R"({"listenSec":9})"));
  // The member unpairs while the summary call is on its way; the rules call then finds no
  // session and is refused with 401.
  w.service.before("/history/public/1.0/summary", [] { ASSERT_TRUE(agent::unpair_device()); });
  agent::refresh(true);
  const auto view = agent::view();
  EXPECT_EQ(view["removed"], false);
  EXPECT_TRUE(view["error"].is_null()) << "the refusal belongs to the ended session";
  EXPECT_TRUE(view["summary"].is_null());
  // The record is in its ended form: the limit of 70 scripted for the rules has not been written
  // back into it.
  EXPECT_EQ(file_text(w.dir / "agent.json"),
            R"({"consentSeen":false,"owner":null,"instantDb":null,"localeSent":null})");
}

TEST(AgentUnpair, AFailedReleaseLeavesTheDevicePaired) {
  auto& w = agent_world();
  w.service.sign_in(member());
  {
    std::lock_guard guard(agent::state().lock);
    // Serves as a marker: ending a session resets this flag to false, so finding it still true
    // shows that no end took place.
    agent::state().saved.consent_seen = true;
  }
  w.service.release_fails(EngineError(0, "network", "", "", 0));
  auto result = agent::unpair_device();
  ASSERT_FALSE(result);
  EXPECT_TRUE(w.service.paired());
  std::lock_guard guard(agent::state().lock);
  EXPECT_TRUE(agent::state().saved.consent_seen);
}

TEST(AgentWithdraw, EndsTheSessionWithRemovedSetAndAFailureChangesNothing) {
  auto& w = agent_world();
  w.service.sign_in(member());
  // First the refusal, then the success on the same session. The device must still be paired in
  // between, or the second call would have nothing to withdraw.
  w.service.answer_error("/member/public/1.0/acceptance/delete", 500, "server");
  ASSERT_FALSE(agent::delete_acceptance());
  EXPECT_TRUE(w.service.paired());
  w.service.answer("/member/public/1.0/acceptance/delete", json::Value::object());
  auto view = agent::delete_acceptance();
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["paired"], false);
  EXPECT_EQ((*view)["phase"], "pairing");
  // Distinguishes this end from unpair_device, which leaves the flag false.
  EXPECT_EQ((*view)["removed"], true);
}

TEST(AgentEnded, LeavesExactlyTheStatedEndState) {
  auto& w = agent_world();
  w.service.sign_in(member());
  const kestrova_core::listen::Curves curves{kestrova_core::listen::Estimator{"AirPods Pro", 4, true}, {}};
  // Fills the monitor's record, so each check after the end compares with a value that was really
  // there. The curves are the part that must survive. The dose and the nudge use the same instant
  // as the outbox event's ts.
  monitor::with_saved([&](monitor::Saved& saved) {
    saved.curves = curves;
    saved.dose.add(1'700'000'000, 85, 600);
    saved.nudges.sent.push_back({1'700'000'000, "2023-11-14"});
    saved.frames["uid"] = kestrova_core::posture::math::GravityFrame::capture({0, -1, 0});
    saved.frame_pending = parse(R"({"date":"d"})");
  });
  // An event that is appended and sealed gives the outbox a batch, so an empty batch list
  // afterwards means it was cleared.
  monitor::with_outbox([](kestrova_core::outbox::Outbox& outbox) {
    (void)outbox.activate("u-1");
    (void)outbox.append(parse(R"({"type":"event","ts":"2023-11-14T22:13:20Z","name":"x"})"));
    (void)outbox.seal();
  });
  monitor::set_hints(monitor::Hints{});
  monitor::set_online(true);
  {
    std::lock_guard guard(agent::state().lock);
    auto& s = agent::state();
    // All four values differ from their defaults, so the file comparison below shows that each one
    // was reset.
    s.saved = agent::Saved{true, "u-1", 70.0, "de"};
    s.summary = parse(R"({"listenSec":1})");
    s.error = parse(R"({"code":"engine"})");
    s.update = parse(R"({"update":"soft"})");
    s.holder = parse(R"({"displayName":"H"})");
    s.socket = true;
    s.login = true;
    s.notifications = true;
    s.alerts.push_back("a1");
    s.last_refresh = 5;
    s.upload_times.push_back(5);
    s.upload_retry_at = 9;
    s.upload_limited_until = 9;
    s.upload_failures = 3;
  }
  agent::ended();
  EXPECT_FALSE(w.service.paired());
  EXPECT_EQ(file_text(w.dir / "agent.json"), R"({"consentSeen":false,"owner":null,"instantDb":null,"localeSent":null})");
  // Reads the record back from disk, which proves that the reset was saved and not only made in
  // memory.
  auto reread = monitor::load_saved(w.dir / "monitor.json");
  EXPECT_EQ(reread.curves, curves);
  EXPECT_TRUE(reread.dose.hours.empty());
  EXPECT_TRUE(reread.nudges.sent.empty());
  EXPECT_TRUE(reread.frames.empty());
  EXPECT_FALSE(reread.frame_pending);
  monitor::with_outbox([](kestrova_core::outbox::Outbox& outbox) { EXPECT_TRUE(outbox.batches().empty()); });
  // The outbox keeps its owner although its events are gone.
  EXPECT_EQ(file_text(w.dir / "outbox" / "owner"), "u-1");
  EXPECT_FALSE(monitor::hints());
  // Back to unknown, which is not the same as offline.
  EXPECT_EQ(monitor::snapshot().online, std::nullopt);
  {
    std::lock_guard guard(agent::state().lock);
    auto& s = agent::state();
    EXPECT_TRUE(s.summary.is_null());
    EXPECT_FALSE(s.error);
    EXPECT_TRUE(s.removed);
    EXPECT_FALSE(s.last_refresh);
    EXPECT_TRUE(s.upload_times.empty());
    EXPECT_FALSE(s.upload_retry_at);
    EXPECT_FALSE(s.upload_limited_until);
    EXPECT_EQ(s.upload_failures, 0u);
    // From here on come the values that outlive a session: the update notice, the holder, the
    // socket, login and notification flags, and the alerts already listed.
    EXPECT_EQ(json::dump(s.update), R"({"update":"soft"})");
    EXPECT_EQ(json::dump(s.holder), R"({"displayName":"H"})");
    EXPECT_TRUE(s.socket && s.login && s.notifications == true);
    EXPECT_EQ(s.alerts.size(), 1u);
  }
  // A second end (two threads ending at once) leaves the same state.
  agent::ended();
  EXPECT_EQ(file_text(w.dir / "agent.json"), R"({"consentSeen":false,"owner":null,"instantDb":null,"localeSent":null})");
  EXPECT_EQ(monitor::load_saved(w.dir / "monitor.json"), reread);
}

TEST(AgentCommands, LanguageAndTimeZoneFilters) {
  struct Case {
    const char* language;
    const char* time_zone;
    const char* language_out;
    const char* zone_out;
  };
  // The table below keeps a pointer into this string, so it is declared first and has to live as
  // long as the cases.
  const std::string long_zone(70, 'Z');
  // Characters that are not allowed are dropped and the rest is joined: "pt_BR" gives "ptBR", and
  // a space or tab vanishes from the zone. A language with nothing left falls back to "en", while
  // an empty zone stays empty. Lengths are capped too: the 21-letter language is cut to 16.
  const Case cases[] = {
      {"pt-BR", "Europe/Berlin", "pt-BR", "Europe/Berlin"},
      {"pt_BR", "America/New York", "ptBR", "America/NewYork"},
      {"日本語", "Asia/Tokyo\t", "en", "Asia/Tokyo"},
      {"", "", "en", ""},
      {"abcdefghijklmnopqrstu", long_zone.c_str(), "abcdefghijklmnop", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"},
  };
  auto& w = agent_world();
  for (const auto& c : cases) {
    agent::connect_hello(c.language, c.time_zone);
    EXPECT_EQ(w.service.language(), c.language_out) << c.language;
    EXPECT_EQ(w.service.locale_zone(), c.zone_out) << c.time_zone;
    // Other jobs may be ahead in the queue, so they are skipped until the UserUpdate turns up;
    // running out of jobs fails the check.
    auto job = w.next_job();
    while (job && !std::holds_alternative<agent::UserUpdate>(*job)) job = w.next_job();
    EXPECT_TRUE(job) << c.language;
  }
  // The second argument is the length limit: with 1, only the first character remains.
  EXPECT_EQ(agent::sanitize_time_zone("a b", 1), "a");
}

TEST(AgentCommands, ConsentIsSavedEachTimeAndEmittedOnce) {
  auto& w = agent_world();
  agent::agent_consent();
  const auto after_first = w.app->emitted("agent").size();
  // Removes the file so that its return proves a second save, even though the flag was already
  // true.
  std::filesystem::remove(w.dir / "agent.json");
  agent::agent_consent();
  EXPECT_EQ(file_text(w.dir / "agent.json"), R"({"consentSeen":true,"owner":null,"instantDb":null,"localeSent":null})");
  // The second consent leaves the view as it was, and an unchanged view is not sent again.
  EXPECT_EQ(w.app->emitted("agent").size(), after_first);
}

TEST(AgentCommands, VisibilityRefreshesPermissionAndLoginAndQueuesARefreshWhilePaired) {
  auto& w = agent_world();
  queued(w);
  agent::agent_visible(false);
  EXPECT_FALSE(agent::state().page_visible.load());
  EXPECT_TRUE(w.app->emitted("agent").empty());
  // Changes the system's side only; the view can show it just because becoming visible reads the
  // login item again.
  w.login = true;
  agent::agent_visible(true);
  EXPECT_TRUE(agent::state().page_visible.load());
  auto view = w.last_view();
  EXPECT_EQ(view["notifications"], true);
  EXPECT_EQ(view["login"], true);
  // Without a session there is nothing to refresh, so becoming visible queues no job.
  EXPECT_EQ(queued(w), 0);
  w.service.sign_in(member());
  agent::agent_visible(true);
  auto job = w.next_job();
  ASSERT_TRUE(job && std::holds_alternative<agent::Refresh>(*job));
  // Not forced, so showing the page repeatedly cannot get around the sixty-second limit on
  // refreshes.
  EXPECT_FALSE(std::get<agent::Refresh>(*job).force);
}

TEST(AgentCommands, LoginItemReportsTheRealStateAndWhyASwitchFailed) {
  auto& w = agent_world();
  kestrova_test::LogCapture log("kestrova_app::agent");
  // The world's system refuses switching on with a plain error, and has no manager for "manager".
  const struct {
    bool manager_missing;
    const char* key;
  } refusals[] = {{false, "login.failed"}, {true, "login.manager"}};
  for (const auto& refusal : refusals) {
    w.login_manager_missing = refusal.manager_missing;
    const auto refused = agent::agent_login_item(true);
    ASSERT_FALSE(refused) << refusal.key;
    EXPECT_EQ(refused.error().key, refusal.key);
    EXPECT_EQ(refused.error().status, 0);
    EXPECT_NE(refused.error().message.find(refusal.manager_missing ? "no manager" : "refused by the system"),
              std::string::npos)
        << refused.error().message;
    // Switching on was asked for, but the view reports what the system says, so a failed switch
    // does not look as if it had worked.
    EXPECT_EQ(w.last_view()["login"], false) << "the view follows the system's state and is emitted";
  }
  // One warning for each refusal; both use the same message.
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "launch at login failed");
  EXPECT_EQ(events[0].level, "warn");

  // Starts from an item that is switched on, so that the false below is a real change.
  w.login = true;
  const auto switched_off = agent::agent_login_item(false);
  ASSERT_TRUE(switched_off);
  EXPECT_EQ((*switched_off)["login"], false);
}

TEST(AgentCommands, PostureIgnoresOtherActions) {
  // Called only for its effect: the commands build a view, and that needs a started agent.
  agent_world();
  // Differences in case and a trailing space are among the inputs. The calls must simply return,
  // and an unknown action still yields a view.
  for (const char* action : {"Calibrate", "allow ", "calibrate", "allow"}) agent::agent_posture(action);
  EXPECT_TRUE(agent::agent_posture("x").is_object());
}
