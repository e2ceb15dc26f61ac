// The realtime channel of the application (its agent host, the real engine's ticket call, the
// monitor's live reports) against the service double's websocket on loopback with TLS.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova_app/realtime/session.hpp"
#include "kestrova_core/time.hpp"
#include "support/service_world.hpp"

namespace realtime = kestrova_app::realtime;
namespace json = kestrova_core::json;
using kestrova_test::FakeOutput;

namespace {

constexpr std::string_view kLivePath = "/telemetry/public/1.0/live";

// The application's host, trusting the double's CA, on a clock that only its own waits move,
// with 234 ms of jitter; records when tickets were asked for and tells when a demand arrived.
struct TestHost final : realtime::AgentHost {
  explicit TestHost(kestrova_test::ServiceWorld& world) : w(world) {}
  kestrova_test::ServiceWorld& w;
  std::atomic<bool> keep{true};
  std::mutex lock;
  std::condition_variable changed;
  double now = 100;
  std::vector<double> tickets;  // uptimes of the ticket calls
  int demands = 0;

  bool paired() override { return keep && AgentHost::paired(); }
  std::expected<json::Value, kestrova_app::engine::EngineError> call(std::string_view path,
                                                                     const json::Value& body) override {
    {
      std::lock_guard guard(lock);
      tickets.push_back(now);
    }
    return AgentHost::call(path, body);
  }
  kestrova_app::net::Trust trust() override { return {w.service.ca_file()}; }
  void live_demand(bool active, std::optional<kestrova_core::TimeStamp> expires_at) override {
    AgentHost::live_demand(active, expires_at);
    {
      std::lock_guard guard(lock);
      ++demands;
    }
    changed.notify_all();
  }
  double uptime() override {
    std::lock_guard guard(lock);
    return now;
  }
  void sleep(double seconds) override {
    std::lock_guard guard(lock);
    now += seconds;
  }
  std::uint16_t random16() override { return 1234; }

  bool wait_demands(int count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(60), [&] { return demands >= count; });
  }
};

// Sampling rounds one second apart; answers the rounds (from 0) that sent a live report.
std::vector<int> rounds(kestrova_test::ServiceWorld& w, int seconds) {
  std::vector<int> sent;
  for (int i = 0; i < seconds; ++i) {
    w.sampler->round();
    const auto& period = w.sampler->period();
    if (period && period->last_report && period->last_report->sent_at == w.clock.uptime()) sent.push_back(i);
    EXPECT_TRUE(w.wait_live_reports());
    w.clock.advance(1);
  }
  return sent;
}

std::vector<int> gaps(const std::vector<int>& times) {
  std::vector<int> out;
  for (std::size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
  return out;
}

}  // namespace

TEST(RealtimeOverService, SubscribesFollowsDemandsNotifiesAlertsAndReconnectsWithBackOff) {
  auto& w = kestrova_test::service_world();
  TestHost host(w);
  std::thread loop([&] { realtime::reconnect_loop(host); });

  // "ready" is answered with the subscription.
  json::Value seen = w.service.socket_messages(1, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["text"], R"({"data":{"userIds":[]},"type":"live.subscribe"})");

  // Headphones playing; a demand that is not active slows reports to one every 30 s.
  kestrova_test::set_output(FakeOutput{.uid = "A4-83-E7-12-34-56:output", .name = "AirPods Pro"});
  w.service.push(json::Value{{"type", "live.demand"}, {"data", {{"active", false}}}});
  ASSERT_TRUE(host.wait_demands(1));
  const std::size_t live_before = w.service.requests(0, kLivePath).size();
  std::vector<int> sent = rounds(w, 61);
  EXPECT_EQ(sent, (std::vector<int>{0, 30, 60}));

  // An active demand for ten minutes: the 5-second pace for 90 s, then 30 s again.
  const kestrova_core::TimeStamp expiry{w.clock.wall().seconds + 600, 0};
  w.service.push(json::Value{{"type", "live.demand"},
                             {"data", {{"active", true}, {"expiresAt", kestrova_core::iso(expiry)}}}});
  ASSERT_TRUE(host.wait_demands(2));
  sent = rounds(w, 130);
  std::vector<int> expected_gaps(17, 5);
  expected_gaps.push_back(30);
  EXPECT_EQ(gaps(sent), expected_gaps);
  EXPECT_EQ(w.service.requests(0, kLivePath).size(), live_before + 3 + sent.size())
      << "every report reached the service";

  // An alert for the member becomes a "notify" event of the page.
  w.service.push(json::Value{{"type", "alert.new"},
                             {"data", {{"id", "alert-1"}, {"userId", w.member_id}, {"type", "posture"},
                                       {"severity", "warning"}}}});
  EXPECT_TRUE(w.app->wait_for([](const auto& events) {
    for (const auto& e : events)
      if (e.event == "notify" && json::dump(e.payload) == R"({"id":"alert-1","kind":"alert","type":"posture"})")
        return true;
    return false;
  }));

  // The service drops the socket and refuses two tickets: waits of 1, 2 and 4 s plus the
  // jitter, in quarter-second slices, then the channel is up again.
  w.service.script(realtime::kTicketPath, json::Value{{"kind", "status"}, {"status", 500}}, 2);
  w.service.reset_sockets();
  seen = w.service.socket_messages(2, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["text"], R"({"data":{"userIds":[]},"type":"live.subscribe"})");
  {
    std::lock_guard guard(host.lock);
    ASSERT_EQ(host.tickets.size(), 4u);
    EXPECT_EQ(host.tickets[2] - host.tickets[1], 2.25);
    EXPECT_EQ(host.tickets[3] - host.tickets[2], 4.25);
    EXPECT_EQ(host.tickets[1] - host.tickets[0], 1.25);
  }

  host.keep = false;  // unpaired: the session closes within its one-second poll
  loop.join();
}
