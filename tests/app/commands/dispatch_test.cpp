/*
 * Tests for the dispatcher that takes a named call with JSON arguments, decodes them, runs the
 * matching body and answers through a responder. Harness supplies bodies that record what they
 * were called with, and its call() runs tasks inline so the answer is there when it returns. Tests
 * that care about order or threads pass their own Spawn, which receives the task and says whether
 * it was started. Later tests follow errors: which are reported, which are only logged, and how a
 * task that fails or never starts is still answered.
 */
#include "kestrova_app/commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "kestrova_app/diag/report.hpp"
#include "kestrova_core/panic.hpp"
#include "support/log_capture.hpp"
#include "support/recording_responder.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace kestrova_app;
using commands::Value;
using engine::EngineError;
using kestrova_test::Answer;
using kestrova_test::RecordingResponder;

// Bodies that record every call; tasks run inline on the calling thread.
struct Harness {
  std::vector<std::string> calls;
  commands::Bodies bodies;
  // Shared answer of the agent bodies that can fail; setting an error here makes whichever of them
  // is called fail.
  commands::ViewOrError agent_result = Value{{"phase", "pairing"}};
  // Tickets are counted apart from calls, so a test can tell that one was taken even though the
  // open has not run.
  std::uint64_t tickets = 0;
  std::optional<std::string> captcha_error;

  Harness() {
    bodies.engine_url = "https://api.example.test";
    bodies.agent_state = [this] { calls.push_back("agent_state"); return Value{{"phase", "pairing"}}; };
    bodies.agent_pair = [this](std::string code, std::string token) {
      calls.push_back("agent_pair " + code + " " + token);
      return agent_result;
    };
    const auto fallible = [this](const char* name) {
      // Keeps only the pointer to the name, which is enough because the uses below pass string
      // literals.
      return [this, name] {
        calls.push_back(name);
        return agent_result;
      };
    };
    bodies.agent_sync = fallible("agent_sync");
    bodies.agent_holder = fallible("agent_holder");
    bodies.agent_unpair = fallible("agent_unpair");
    bodies.agent_accept = fallible("agent_accept");
    bodies.agent_withdraw = fallible("agent_withdraw");
    bodies.agent_consent = [this] { calls.push_back("agent_consent"); return Value{{"phase", "main"}}; };
    bodies.agent_posture = [this](std::string action) {
      calls.push_back("agent_posture " + action);
      return Value{{"phase", "main"}};
    };
    bodies.agent_visible = [this](bool visible) { calls.push_back(std::string("agent_visible ") + (visible ? "1" : "0")); };
    bodies.agent_login_item = [this](bool on) {
      calls.push_back(std::string("agent_login_item ") + (on ? "1" : "0"));
      return agent_result;
    };
    bodies.connect_hello = [this](std::string language, std::string zone) {
      calls.push_back("connect_hello " + language + " " + zone);
    };
    bodies.captcha_request = [this] { return ++tickets; };
    bodies.captcha_open = [this](std::uint64_t ticket, std::string url,
                                 std::optional<commands::Slot> slot) -> std::optional<std::string> {
      // A missing slot is written as -, a present one by its width alone, for example captcha_open
      // #1 u 200.
      calls.push_back("captcha_open #" + std::to_string(ticket) + " " + url +
                      (slot ? " " + std::to_string(int(slot->width)) : " -"));
      return captcha_error;
    };
    bodies.captcha_place = [this](commands::Slot slot, bool visible) {
      calls.push_back("captcha_place " + std::to_string(int(slot.x)) + " " + std::to_string(int(slot.height)) +
                      (visible ? " shown" : " parked"));
    };
    bodies.captcha_close = [this] { calls.push_back("captcha_close"); };
  }

  // Returns whether the dispatcher handled the call, and its answer.
  std::pair<bool, Answer> call(const std::string& name, Value args = Value::object()) {
    // The answer is shared because the responder moves into the invocation, and perhaps on into
    // the task, while the test still has to read it.
    auto answer = std::make_shared<Answer>();
    commands::Invocation invocation{name, std::move(args), std::make_unique<RecordingResponder>(answer)};
    const bool handled = commands::invoke_handler(invocation, bodies, [](std::function<void()> work) {
      work();
      return true;
    });
    return {handled, *answer};
  }
};

TEST(Dispatcher, HandlesExactlyTheNineteenNames) {
  Harness h;
  // These are the commands called without arguments; the others need some and are tested further
  // down.
  for (const auto* name : {"app_config", "agent_state", "agent_sync", "agent_holder", "agent_unpair", "agent_accept",
                           "agent_withdraw", "agent_consent", "captcha_close"}) {
    const auto [handled, answer] = h.call(name);
    EXPECT_TRUE(handled) << name;
    EXPECT_TRUE(answer.answered && answer.ok) << name;
  }
  // Names match byte for byte: another case, a trailing space or line break, a shorter form or an
  // empty name is not handled. An unhandled call gets no answer from the dispatcher, so replying
  // is left to its caller.
  for (const auto* name : {"Agent_state", "agent_state ", "agent_stat", "agent", "", "plugin:event|listen",
                           "AGENT_SYNC", "app_config\n"}) {
    h.calls.clear();
    const auto [handled, answer] = h.call(name);
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(answer.answered) << name;
    EXPECT_TRUE(h.calls.empty()) << name;
  }
  EXPECT_EQ(commands::not_found_text("agent_stat"), "command agent_stat not found");
}

TEST(Dispatcher, DecodesArgumentsByNameAndType) {
  const struct {
    const char* name;
    Value args;
    // The body's call, or the argument named in the rejection.
    std::string call;
    // Empty when the call is accepted; otherwise the recorded call is empty, since a rejected call
    // never reaches a body.
    std::string rejected_for;
  } cases[] = {
      {"agent_pair", {{"code", "7K3M-Q9TB"}, {"captchaToken", "tok"}}, "agent_pair 7K3M-Q9TB tok", ""},
      {"agent_pair", {{"captchaToken", "tok"}}, "", "code"},
      {"agent_pair", Value::object(), "", "code"},
      {"agent_pair", {{"code", 12345678}, {"captchaToken", "tok"}}, "", "code"},
      {"agent_pair", {{"code", "7K3M-Q9TB"}, {"captchaToken", nullptr}}, "", "captchaToken"},
      {"agent_posture", {{"action", "calibrate"}}, "agent_posture calibrate", ""},
      {"agent_posture", {{"action", "CALIBRATE"}}, "agent_posture CALIBRATE", ""},
      {"agent_posture", {{"action", 1}}, "", "action"},
      {"agent_visible", {{"visible", true}, {"other", 1}}, "agent_visible 1", ""},
      {"agent_visible", {{"visible", "true"}}, "", "visible"},
      {"agent_visible", {{"visible", 1}}, "", "visible"},
      {"agent_visible", {{"visible", nullptr}}, "", "visible"},
      {"agent_login_item", {{"on", false}}, "agent_login_item 0", ""},
      {"agent_login_item", Value::object(), "", "on"},
      {"connect_hello", {{"language", "de-DE"}, {"timeZone", "Europe/Berlin"}}, "connect_hello de-DE Europe/Berlin", ""},
      {"connect_hello", {{"language", "de"}}, "", "timeZone"},
      {"captcha_open", {{"url", "https://x/captcha/mobile"}}, "captcha_open #1 https://x/captcha/mobile -", ""},
      {"captcha_open", {{"url", "u"}, {"slot", nullptr}}, "captcha_open #1 u -", ""},
      {"captcha_open", {{"url", "u"}, {"slot", {{"x", 1}, {"y", 2}, {"width", 200}, {"height", 10}}}},
       "captcha_open #1 u 200", ""},
      {"captcha_open", {{"url", "u"}, {"slot", "20,340"}}, "", "slot"},
      {"captcha_place", {{"slot", Value::array({20, 340, 360, 72})}, {"visible", true}}, "captcha_place 20 72 shown", ""},
      {"captcha_place", {{"slot", {{"x", 20}, {"y", 340}, {"width", 360}, {"height", 72.5}}}, {"visible", false}},
       "captcha_place 20 72 parked", ""},
      {"captcha_place", {{"slot", Value::array({20, 340, 360})}, {"visible", true}}, "", "slot"},
      {"captcha_place", {{"slot", Value::array({20, 340, 360, 72, 1})}, {"visible", true}}, "", "slot"},
      {"captcha_place", {{"slot", {{"x", 20}, {"y", 340}, {"width", 360}}}, {"visible", true}}, "", "slot"},
      {"captcha_place", {{"slot", {{"x", "20"}, {"y", 340}, {"width", 360}, {"height", 72}}}, {"visible", true}}, "",
       "slot"},
      {"captcha_place", {{"slot", Value::array({20, 340, 360, 72})}}, "", "visible"},
      {"diagnostics_report", {{"kind", "TypeError"}, {"message", "m"}, {"stack", 12}, {"critical", false}}, "", "stack"},
      {"diagnostics_report", {{"kind", "TypeError"}, {"message", "m"}, {"critical", "no"}}, "", "critical"},
      {"diagnostics_log", {{"level", "warn"}}, "", "message"},
      {"diagnostics_set", {{"enabled", "yes"}}, "", "enabled"},
  };
  // The rows show that values are not converted: the number 12345678 is no code, and neither 1 nor
  // "true" is a bool. What a text says is not judged, so CALIBRATE passes through. Extra arguments
  // are ignored, and of two missing arguments the first is named.
  for (const auto& c : cases) {
    // A new harness per row starts the calls empty and the tickets at 0, so an open shows as #1.
    Harness h;
    const auto [handled, answer] = h.call(c.name, c.args);
    const std::string label = std::string(c.name) + " " + c.args.dump();
    EXPECT_TRUE(handled) << label;
    ASSERT_TRUE(answer.answered) << label;
    if (c.rejected_for.empty()) {
      EXPECT_TRUE(answer.ok) << label << " " << answer.value.dump();
      EXPECT_EQ(h.calls, std::vector<std::string>{c.call}) << label;
    } else {
      EXPECT_FALSE(answer.ok) << label;
      ASSERT_TRUE(answer.value.is_string()) << label;
      const auto text = answer.value.get<std::string>();
      // The rejection is a plain text that names the argument in backquotes and also the command.
      EXPECT_NE(text.find("`" + c.rejected_for + "`"), std::string::npos) << label << ": " << text;
      EXPECT_NE(text.find(c.name), std::string::npos) << label << ": " << text;
      EXPECT_TRUE(h.calls.empty()) << label;
    }
  }
}

TEST(Dispatcher, SlotDecodingErrorsSayWhatWasWrong) {
  const struct {
    Value slot;
    const char* says;
  } cases[] = {
      {Value::array({20, 340, 360}), "invalid length 3, expected struct Slot with 4 elements"},
      {Value::array({20, 340, 360, 72, 0}), "invalid length 5, expected fewer elements in array"},
      {{{"x", 20}, {"y", 340}, {"width", 360}}, "missing field `height`"},
      {{{"y", 340}}, "missing field `x`"},
      {{{"x", "20"}, {"y", 340}, {"width", 360}, {"height", 72}}, "invalid type: string \"20\", expected f64"},
      {true, "expected struct Slot"},
  };
  for (const auto& c : cases) {
    Harness h;
    // visible is valid here, so the rejection can only come from the slot, and its decoding text
    // must still be found in the answer.
    const auto [handled, answer] = h.call("captcha_place", {{"slot", c.slot}, {"visible", true}});
    ASSERT_TRUE(answer.answered && !answer.ok);
    EXPECT_NE(answer.value.get<std::string>().find(c.says), std::string::npos) << answer.value.dump();
  }
}

TEST(Dispatcher, CaptchaOpenTakesItsTicketBeforeTheTaskStarts) {
  Harness h;
  std::vector<std::function<void()>> queued;
  // Keeps the tasks instead of running them and reports them as started, so the test decides when
  // and in which order they run.
  const commands::Spawn later = [&](std::function<void()> work) {
    queued.push_back(std::move(work));
    return true;
  };
  const auto send = [&](const std::string& name, Value args, std::shared_ptr<Answer> answer) {
    commands::Invocation call{name, std::move(args), std::make_unique<RecordingResponder>(answer)};
    EXPECT_TRUE(commands::invoke_handler(call, h.bodies, later));
  };
  auto first = std::make_shared<Answer>();
  auto second = std::make_shared<Answer>();
  auto closed = std::make_shared<Answer>();
  send("captcha_open", {{"url", "https://x/captcha/mobile?n=1"}}, first);
  send("captcha_open", {{"url", "https://x/captcha/mobile?n=2"}}, second);
  // Both tickets are taken in the order the calls arrived, while neither task has run.
  EXPECT_EQ(h.tickets, 2U);
  EXPECT_TRUE(h.calls.empty());
  // Closing is answered at once although the two opens still wait, so it runs in the call itself
  // and not through the spawn function.
  send("captcha_close", Value::object(), closed);
  EXPECT_TRUE(closed->answered && closed->ok);
  EXPECT_EQ(h.calls, std::vector<std::string>{"captcha_close"});

  // The workers run in the opposite order; each carries its own ticket.
  ASSERT_EQ(queued.size(), 2U);
  // If the ticket were taken inside the task, this order would give #1 to the page with n=2 and #2
  // to the one with n=1, and the older call would pass for the newer one.
  queued[1]();
  queued[0]();
  EXPECT_EQ(h.calls, (std::vector<std::string>{"captcha_close", "captcha_open #2 https://x/captcha/mobile?n=2 -",
                                               "captcha_open #1 https://x/captcha/mobile?n=1 -"}));
  EXPECT_TRUE(first->answered && first->ok && first->value.is_null());
  EXPECT_TRUE(second->answered && second->ok);
}

TEST(Dispatcher, CaptchaOpenErrorsAndMissingBodies) {
  {
    Harness h;
    h.captcha_error = "Not the engine's captcha page.";
    const auto answer = h.call("captcha_open", {{"url", "https://elsewhere.test/"}}).second;
    // The text returned by the body becomes the rejection as it is; with no error the call
    // resolves with null.
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Value("Not the engine's captcha page."));
  }
  {
    // A spawn that fails still answers, with the ticket already taken.
    Harness h;
    auto answer = std::make_shared<Answer>();
    commands::Invocation call{"captcha_open", {{"url", "u"}}, std::make_unique<RecordingResponder>(answer)};
    commands::invoke_handler(call, h.bodies, [](std::function<void()>) { return false; });
    EXPECT_TRUE(answer->answered && !answer->ok);
    // The body never ran, so the dispatcher itself supplies the failed task text; otherwise the
    // page would wait without end.
    EXPECT_EQ(answer->value, Value(commands::failed_task_text("captcha_open")));
    EXPECT_EQ(h.tickets, 1U);
    EXPECT_TRUE(h.calls.empty());
  }
  // Without its bodies each captcha command says so and takes no ticket.
  const struct {
    const char* name;
    Value args;
    void (*strip)(commands::Bodies&);
  } cases[] = {
      {"captcha_open", {{"url", "u"}}, [](commands::Bodies& b) { b.captcha_open = nullptr; }},
      {"captcha_open", {{"url", "u"}}, [](commands::Bodies& b) { b.captcha_request = nullptr; }},
      {"captcha_place", {{"slot", Value::array({1, 2, 300, 72})}, {"visible", true}},
       [](commands::Bodies& b) { b.captcha_place = nullptr; }},
      {"captcha_close", Value::object(), [](commands::Bodies& b) { b.captcha_close = nullptr; }},
  };
  for (const auto& c : cases) {
    Harness h;
    c.strip(h.bodies);
    const auto answer = h.call(c.name, c.args).second;
    ASSERT_TRUE(answer.answered) << c.name;
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.value, Value(std::string(c.name) + " is not available in this build.")) << c.name;
    // Removing captcha_open alone leaves captcha_request in place, and still no ticket is taken:
    // both bodies are checked before the first one runs. A ticket taken here would make an earlier
    // open stale for nothing.
    EXPECT_EQ(h.tickets, 0U) << c.name;
    EXPECT_TRUE(h.calls.empty()) << c.name;
  }
}

TEST(Dispatcher, OptionalStackAndVoidCommandsAnswerNull) {
  // A null stack and an absent one are both accepted, and critical may be either value; the report
  // resolves with null.
  for (const Value& args : {Value{{"kind", "E"}, {"message", "m"}, {"stack", nullptr}, {"critical", true}},
                            Value{{"kind", "E"}, {"message", "m"}, {"critical", true}},
                            Value{{"kind", "E"}, {"message", "m"}, {"stack", "at x"}, {"critical", false}}}) {
    Harness h;
    const auto [handled, answer] = h.call("diagnostics_report", args);
    EXPECT_TRUE(answer.ok) << args.dump();
    EXPECT_TRUE(answer.value.is_null());
  }
  Harness h;
  EXPECT_TRUE(h.call("agent_visible", {{"visible", false}}).second.value.is_null());
  EXPECT_TRUE(h.call("connect_hello", {{"language", ""}, {"timeZone", ""}}).second.value.is_null());
  EXPECT_TRUE(h.call("diagnostics_log", {{"level", "error"}, {"message", "m"}}).second.value.is_null());
}

TEST(AppConfig, MembersInByteOrderAndTheSandboxVariableReadEachCall) {
  Harness h;
  {
    kestrova_test::ScopedEnv unset("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    const auto answer = h.call("app_config").second;
    // Comparing the text and not the value fixes the member order too, which an object comparison
    // would not see.
    EXPECT_EQ(kestrova_core::json::dump(answer.value),
              "{\"appStore\":false,\"build\":\"11\",\"diagnostics\":false,\"engineUrl\":\"https://api.example.test\","
              "\"platform\":\"macos\",\"version\":\"1.0.1\",\"websiteUrl\":\"https://kestrova.app\"}");
  }
  // The variable being present is what counts: set to an empty text it still turns appStore on.
  kestrova_test::ScopedEnv empty("APP_SANDBOX_CONTAINER_ID", "");
  h.call("diagnostics_set", {{"enabled", true}});
  const auto answer = h.call("app_config").second;
  EXPECT_EQ(answer.value["appStore"], true);
  // diagnostics stays false here although the call above asked to enable it.
  EXPECT_EQ(answer.value["diagnostics"], false);
}

TEST(AgentTasks, TheErrorRuleReportsServerAndVaultFailuresAndLogsTheRest) {
  std::atomic<int> reports{0};
  // The sink counts across the whole table, so a row compares with the count it started from.
  diag::set_report_sink([&](const Value&) { ++reports; });
  // The first number is the status, followed by the key. A status of 500 or more is reported
  // whatever the key, so 503 with network counts and 499 does not. Below that only the exact keys
  // vault.unavailable and engine.reply are reported in these rows; another case or a trailing
  // space makes the key an ordinary one.
  const struct {
    EngineError error;
    bool reported;
  } cases[] = {
      {{500, "exception.server", "boom", "", 0}, true},
      {{503, "network", "", "", 30}, true},
      {{499, "anything", "", "", 0}, false},
      {{0, "network", "", "", 0}, false},
      {{0, "vault.unavailable", "", "", 0}, true},
      {{200, "engine.reply", "Unexpected answer from the server.", "", 0}, true},
      {{200, "Engine.reply", "", "", 0}, false},
      {{200, "engine.reply ", "", "", 0}, false},
      {{0, "pairing.code.invalid", "", "", 0}, false},
      {{0, "auth.captcha.invalid", "", "", 0}, false},
      {{409, "exception.operation.uncertain", "", "40005", 0}, false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.agent_result = std::unexpected(c.error);
    kestrova_test::LogCapture log("kestrova_app::agent");
    const int before = reports.load();
    const auto [handled, answer] = h.call("agent_pair", {{"code", "ABCDEFGH"}, {"captchaToken", "t"}});
    ASSERT_TRUE(answer.answered && !answer.ok) << c.error.key;
    EXPECT_EQ(answer.value, Value(c.error.to_json())) << c.error.key;
    EXPECT_EQ(reports.load() - before, c.reported ? 1 : 0) << c.error.status << " " << c.error.key;
    const auto events = log.events();
    // An error takes one of two ways: a report with no log line for this target, or a single info
    // line and no report.
    if (c.reported) {
      EXPECT_TRUE(events.empty()) << c.error.key;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.error.key;
      EXPECT_EQ(events[0].message, "command refused");
      EXPECT_EQ(events[0].level, "info");
    }
  }
  // Clears the sink, which refers to the local counter and would outlive it.
  diag::set_report_sink(nullptr);
}

TEST(Dispatcher, AFailedLoginSwitchRejectsWithItsError) {
  Harness h;
  // With agent_pair an error like this, status 0 and an ordinary key, would log command refused.
  // The login switch adds no such line and only rejects with the error.
  const EngineError error{0, "login.manager", "no user service manager answers", "", 0};
  h.agent_result = std::unexpected(error);
  kestrova_test::LogCapture log("kestrova_app::agent");
  const auto [handled, answer] = h.call("agent_login_item", {{"on", true}});
  ASSERT_TRUE(answer.answered && !answer.ok);
  EXPECT_EQ(answer.value, Value(error.to_json()));
  EXPECT_TRUE(log.events().empty()) << "the agent logs the failure, the dispatcher adds nothing";
}

TEST(AgentTasks, ABodyEndingWithoutResultRejectsWithTheFailedTaskText) {
  Harness h;
  // A body may end by panic or by an exception; both turn into the same failed task text, so
  // neither message reaches the page.
  h.bodies.agent_sync = []() -> commands::ViewOrError { kestrova_core::panic("body failed"); };
  auto answer = h.call("agent_sync").second;
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Value(commands::failed_task_text("agent_sync")));

  h.bodies.agent_holder = []() -> commands::ViewOrError { throw std::runtime_error("thrown"); };
  answer = h.call("agent_holder").second;
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Value(commands::failed_task_text("agent_holder")));

  // A task that cannot be started is answered too.
  auto rejected = std::make_shared<Answer>();
  commands::Invocation call{"agent_sync", Value::object(), std::make_unique<RecordingResponder>(rejected)};
  // The call still counts as handled when the task cannot start, because the answer has been
  // given.
  EXPECT_TRUE(commands::invoke_handler(call, h.bodies, [](std::function<void()>) { return false; }));
  EXPECT_TRUE(rejected->answered && !rejected->ok);
}

TEST(AgentTasks, ConcurrentTasksEachAnswer) {
  Harness h;
  std::mutex lock;
  int answered = 0;
  std::vector<std::thread> threads;
  // The two answers come from two threads, so the count has a lock. reject does nothing, which
  // makes a rejected task show as a total below 2.
  class CountingResponder : public commands::Responder {
   public:
    CountingResponder(std::mutex& lock, int& count) : lock_(lock), count_(count) {}
    void resolve(Value) override { std::lock_guard g(lock_); ++count_; }
    void reject(Value) override {}
   private:
    std::mutex& lock_;
    int& count_;
  };
  // Replaces the recording body, since two threads pushing into the unlocked calls vector would
  // race.
  h.bodies.agent_sync = [] { return commands::ViewOrError(Value{{"phase", "main"}}); };
  for (int i = 0; i < 2; ++i) {
    // The invocation is gone at the end of the iteration while the thread may still run, so the
    // task has to own the responder and cannot refer to call.
    commands::Invocation call{"agent_sync", Value::object(), std::make_unique<CountingResponder>(lock, answered)};
    commands::invoke_handler(call, h.bodies, [&](std::function<void()> work) {
      threads.emplace_back(std::move(work));
      return true;
    });
  }
  // After the joins no other thread touches the count, so it is read without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, 2);
}

}  // namespace
