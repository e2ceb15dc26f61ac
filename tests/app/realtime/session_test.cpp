#include "kestrova_app/realtime/session.hpp"

#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "kestrova_core/panic.hpp"
#include "support/ws_peer.hpp"

using namespace kestrova_app::realtime;
namespace json = kestrova_core::json;
using kestrova_app::engine::EngineError;
using Peer = kestrova_test::WsPeer;

namespace {

// The agent, engine and monitor as the realtime channel sees them.
struct FakeHost final : Host {
  std::string base;
  std::optional<std::filesystem::path> ca;
  json::Value ticket_reply;
  std::optional<EngineError> ticket_error;
  int tickets = 0;
  // Answers `paired`: first from `paired_script`, then paired for the next `paired_calls`
  // questions while fewer than `max_tickets` tickets were asked for.
  std::vector<bool> paired_script;
  std::size_t questions = 0;
  int paired_calls = 1'000'000;
  int max_tickets = 1'000'000;
  // Runs at every question about `paired`, with its number (0 the first).
  std::function<void(std::size_t)> on_question;
  // The next ticket call panics instead of answering.
  bool panic_at_ticket = false;
  std::vector<int> sleeps_at_ticket;  // sleeps taken before each ticket call
  double now = 100;
  double step = 0;  // added to the clock on every look at it
  std::vector<double> sleeps;
  std::vector<std::string> events;
  std::vector<json::Value> notes;
  std::vector<std::string> alerts;
  std::vector<EngineError> errors;
  std::optional<std::pair<bool, std::optional<kestrova_core::TimeStamp>>> demand;

  bool paired() override {
    const std::size_t question = questions++;
    if (on_question) on_question(question);
    if (question < paired_script.size()) return paired_script[question];
    return paired_calls-- > 0 && tickets < max_tickets;
  }
  std::expected<json::Value, EngineError> call(std::string_view, const json::Value&) override {
    if (std::exchange(panic_at_ticket, false)) kestrova_core::panic("the ticket call broke");
    ++tickets;
    sleeps_at_ticket.push_back(int(sleeps.size()));
    if (ticket_error) return std::unexpected(*ticket_error);
    return ticket_reply;
  }
  std::string base_url() override { return base; }
  kestrova_app::net::Trust trust() override { return kestrova_app::net::Trust{ca}; }
  json::Value me() override { return json::parse(R"({"id":"member-7"})").value(); }
  void queue_refresh() override { events.push_back("refresh"); }
  void emit() override { events.push_back("emit"); }
  void notify(const json::Value& payload) override { notes.push_back(payload); }
  void set_socket(bool up) override { events.push_back(up ? "socket up" : "socket down"); }
  bool remember_alert(const std::string& id) override {
    if (std::find(alerts.begin(), alerts.end(), id) != alerts.end()) return false;
    alerts.push_back(id);
    return true;
  }
  void handle_engine_error(const EngineError& error) override { errors.push_back(error); }
  void live_demand(bool active, std::optional<kestrova_core::TimeStamp> expires) override {
    demand = {active, expires};
  }
  double uptime() override { return now += step; }
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    now += seconds;
  }
  std::uint16_t random16() override { return 1234; }  // 234 ms of jitter
};

}  // namespace

TEST(RealtimeTarget, PathsAndAddresses) {
  struct Case {
    const char* base;
    const char* reply;
    const char* url;  // empty: the "engine.reply" error
    std::uint16_t port;
  };
  const Case cases[] = {
      {"https://api.example.com:8443/v1", R"({"path":"/socket","ticket":"t1"})",
       "wss://api.example.com:8443/socket?ticket=t1", 8443},
      {"http://api.example.com", R"({"path":"/socket?a=1","ticket":"t1"})",
       "ws://api.example.com/socket?a=1&ticket=t1", 80},
      {"https://api.example.com", R"({"path":"/socket?ticket=mine","ticket":"x y"})",
       "wss://api.example.com/socket?ticket=mine", 443},
      {"https://[::1]:9000", R"({"path":"/s","ticket":"t"})", "wss://[::1]:9000/s?ticket=t", 9000},
      {"https://api.example.com", R"({"ticket":"t"})", "", 0},
      {"https://api.example.com", R"({"path":"/s","ticket":"a b"})", "", 0},
      {"https://api.example.com", R"({"path":"/s","ticket":"a#b"})", "", 0},
      {"https://api.example.com", R"({"path":"//evil/s","ticket":"t"})", "", 0},
      {"https://api.example.com", R"({"path":"/s\\x","ticket":"t"})", "", 0},
      {"ftp://api.example.com", R"({"path":"/s","ticket":"t"})", "", 0},
      {"HTTPS://api.example.com", R"({"path":"/s","ticket":"t"})", "", 0},
      {"https://user@api.example.com", R"({"path":"/s","ticket":"t"})", "", 0},
      {"https://api.example.com:70000", R"({"path":"/s","ticket":"t"})", "", 0},
      {"https://api.example.com:", R"({"path":"/s","ticket":"t"})", "", 0},
      {"https://", R"({"path":"/s","ticket":"t"})", "", 0},
  };
  for (const auto& c : cases) {
    auto t = target(c.base, json::parse(c.reply).value());
    if (std::string_view(c.url).empty()) {
      ASSERT_FALSE(t) << c.base << " " << c.reply;
      EXPECT_EQ(t.error().key, "engine.reply");
      EXPECT_EQ(t.error().status, 0);
      continue;
    }
    ASSERT_TRUE(t) << c.base << " " << c.reply;
    EXPECT_EQ(t->url, c.url);
    EXPECT_EQ(t->port, c.port);
  }
}

TEST(RealtimeSession, HandlesWhatTheServicePushes) {
  for (bool tls : {false, true}) {
    Peer p(tls);
    FakeHost host;
    host.base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(p.port());
    if (tls) host.ca = p.ca_file();
    host.ticket_reply = json::parse(R"({"path":"/service","ticket":"abc"})").value();
    unsigned attempt = 8;
    auto outcome = session(host, attempt);
    EXPECT_FALSE(outcome) << tls;
    EXPECT_EQ(attempt, 1u) << tls;
    ASSERT_GE(host.events.size(), 3u);
    EXPECT_EQ(host.events[0], "socket up");
    // Up, then the alert for this member: two forced refreshes; the other member's: none.
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "refresh"), 4) << tls;
    ASSERT_EQ(host.notes.size(), 1u) << "the same alert twice notifies once; info never";
    EXPECT_EQ(json::dump(host.notes[0]),
              R"({"id":"{\"data\":{\"userIds\":[]},\"type\":\"live.subscribe\"}","kind":"alert","type":"posture"})");
    EXPECT_EQ(host.alerts.size(), 2u) << "the info alert is remembered too";
    ASSERT_TRUE(host.demand);
    EXPECT_TRUE(host.demand->first);
    EXPECT_EQ(host.demand->second, kestrova_core::parse_rfc3339("2099-01-01T00:00:00Z"));
  }
}

TEST(RealtimeSession, FailuresBeforeTheConnection) {
  FakeHost host;
  host.base = "https://127.0.0.1:1";
  host.ticket_error = EngineError(503, "service.busy", "", "", 0);
  unsigned attempt = 4;
  auto outcome = session(host, attempt);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, 503);

  host.ticket_error.reset();
  host.ticket_reply = json::parse(R"({"path":"/s","ticket":"a b"})").value();
  outcome = session(host, attempt);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->key, "engine.reply");
  EXPECT_EQ(attempt, 4u);
  EXPECT_TRUE(host.events.empty());
}

TEST(RealtimeSession, SilenceAndUnpairingEndTheSession) {
  Peer p(false);
  {
    FakeHost host;
    host.base = "http://127.0.0.1:" + std::to_string(p.port());
    host.ticket_reply = json::parse(R"({"path":"/quiet","ticket":"t"})").value();
    host.step = 40;  // every look at the clock: 40 s later
    unsigned attempt = 2;
    EXPECT_FALSE(session(host, attempt));
    EXPECT_EQ(host.events.front(), "socket up");
  }
  {
    FakeHost host;
    host.base = "http://127.0.0.1:" + std::to_string(p.port());
    host.ticket_reply = json::parse(R"({"path":"/quiet","ticket":"t"})").value();
    host.paired_calls = 0;  // unpaired once the session is up
    unsigned attempt = 2;
    EXPECT_FALSE(session(host, attempt));
  }
}

TEST(RealtimeLoop, BacksOffWithJitterAndEndsWhenUnpaired) {
  FakeHost host;
  host.base = "https://127.0.0.1:1";
  host.ticket_error = EngineError(0, "network", "", "", 0);
  host.max_tickets = 9;  // unpaired during the wait after the ninth session
  reconnect_loop(host);
  EXPECT_EQ(host.tickets, 9);
  EXPECT_EQ(host.errors.size(), 9u);
  for (double s : host.sleeps) EXPECT_EQ(s, kWaitSlice);
  // Waits of 1, 2, 4 … 60 s plus 234 ms of jitter, in 250 ms slices; the last one is cut short.
  std::vector<int> slices;
  for (std::size_t i = 1; i < host.sleeps_at_ticket.size(); ++i) {
    slices.push_back(host.sleeps_at_ticket[i] - host.sleeps_at_ticket[i - 1]);
  }
  EXPECT_EQ(slices, (std::vector<int>{5, 9, 17, 33, 65, 129, 241, 241}));
  EXPECT_EQ(int(host.sleeps.size()), host.sleeps_at_ticket.back());
}

TEST(RealtimeThread, LooksAtPairedAgainOnceItsFlagIsClear) {
  // The loop finds the device unpaired and ends; a pairing then arrives while the flag is still
  // set, so nobody else starts a thread: this one goes on by itself and ends with the next end.
  FakeHost host;
  host.base = "https://127.0.0.1:1";
  host.ticket_error = EngineError(0, "network", "", "", 0);
  host.paired_script = {false, true};
  host.max_tickets = 1;
  std::atomic<bool> running{true};
  socket_thread(host, running);
  EXPECT_EQ(host.tickets, 1);
  EXPECT_FALSE(running.load());

  // A thread started meanwhile took the flag back: this one leaves it to that one.
  FakeHost raced;
  raced.base = host.base;
  raced.ticket_error = host.ticket_error;
  raced.paired_script = {false, true};
  raced.on_question = [&running](std::size_t question) {
    if (question == 1) running.store(true);
  };
  running.store(true);
  socket_thread(raced, running);
  EXPECT_EQ(raced.tickets, 0);
  EXPECT_TRUE(running.load());
}

TEST(RealtimeThread, ALoopEndedByAPanicGoesOnAfterTheLongestBackOff) {
  FakeHost host;
  host.base = "https://127.0.0.1:1";
  host.ticket_error = EngineError(0, "network", "", "", 0);
  host.panic_at_ticket = true;
  host.max_tickets = 1;
  std::atomic<bool> running{true};
  socket_thread(host, running);
  EXPECT_EQ(host.tickets, 1);
  EXPECT_FALSE(running.load());
  // 60 s in 250 ms slices before the second loop's only session.
  ASSERT_EQ(host.sleeps_at_ticket.size(), 1u);
  EXPECT_EQ(host.sleeps_at_ticket[0], 240);
}
