// The telemetry the monitor writes, uploaded through the real upload policy and engine to the
// service double on loopback with TLS.
#include <set>

#include <gtest/gtest.h>

#include "kestrova_app/agent/agent.hpp"
#include "kestrova_app/monitor/state.hpp"
#include "kestrova_app/monitor/upload.hpp"
#include "kestrova_core/outbox/outbox.hpp"
#include "support/service_world.hpp"

namespace agent = kestrova_app::agent;
namespace json = kestrova_core::json;
using kestrova_test::FakeOutput;
using kestrova_test::set_output;

namespace {

constexpr std::string_view kBatchPath = "/telemetry/public/1.0/batch";

FakeOutput headphones(int n) {
  return FakeOutput{.uid = "A4-83-E7-00-00-" + std::to_string(10 + n % 2) + ":output",
                    .name = n % 2 == 0 ? "AirPods Pro" : "AirPods Max"};
}

// Sampling rounds one second apart, each live report finished before the next.
void rounds(kestrova_test::ServiceWorld& w, int seconds) {
  for (int i = 0; i < seconds; ++i) {
    w.sampler->round();
    ASSERT_TRUE(w.wait_live_reports());
    w.clock.advance(1);
  }
}

// Requests the double received so far, all paths: a mark to count posts from.
std::size_t mark(const kestrova_test::ServiceWorld& w) { return w.service.requests().size(); }

// Batch posts since `since`.
std::size_t batch_posts(const kestrova_test::ServiceWorld& w, std::size_t since = 0) {
  return w.service.requests(since, kBatchPath).size();
}

std::size_t batches_waiting() {
  std::size_t n = 0;
  kestrova_app::monitor::with_outbox([&](kestrova_core::outbox::Outbox& o) { n = o.batches().size(); });
  return n;
}

}  // namespace

TEST(TelemetryOverService, LinesReachTheServiceOnceInOrderThroughFailuresAndLimits) {
  auto& w = kestrova_test::service_world();
  set_output(headphones(0));
  rounds(w, 35);  // "headphones_on" at once, a volume line after 30 s
  w.run_jobs();
  ASSERT_GE(batch_posts(w), 1u);
  EXPECT_EQ(batches_waiting(), 0u);

  // A failure keeps the batch; the next forced run posts it.
  w.service.script(kBatchPath, json::Value{{"kind", "status"}, {"status", 500}});
  set_output(headphones(1));
  rounds(w, 2);
  const std::size_t before_failure = mark(w);
  w.run_jobs();  // the switch's forced upload meets the failure
  agent::queue(agent::Upload{.force = true});
  w.run_jobs();
  auto posts = w.service.requests(before_failure, kBatchPath);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].reply["status"], 500);
  EXPECT_EQ(posts[1].reply["status"], 200);
  EXPECT_EQ(posts[0].header("Idempotency-Key"), posts[1].header("Idempotency-Key"));
  EXPECT_EQ(batches_waiting(), 0u);

  // A rate-limit answer: not even a forced run posts before the time it asked for.
  w.service.script(kBatchPath, json::Value{{"kind", "status"}, {"status", 429}, {"retryAfter", 7}});
  set_output(headphones(2));
  rounds(w, 2);
  const std::size_t before_limit = mark(w);
  w.run_jobs();  // the switch's forced upload meets the 429
  EXPECT_EQ(batch_posts(w, before_limit), 1u);
  w.clock.advance(6);
  agent::queue(agent::Upload{.force = true});
  w.run_jobs();
  EXPECT_EQ(batch_posts(w, before_limit), 1u);
  w.clock.advance(1);
  agent::queue(agent::Upload{.force = true});
  w.run_jobs();
  EXPECT_EQ(batch_posts(w, before_limit), 2u);
  EXPECT_EQ(batches_waiting(), 0u);

  // While the service fails, every headphone switch seals one more batch; once it answers, one
  // run posts 25 of them and the rest follow after the 60-second window.
  w.service.script(kBatchPath, json::Value{{"kind", "status"}, {"status", 500}}, 1000);
  for (int n = 3; batches_waiting() < 30; ++n) {
    set_output(headphones(n));
    rounds(w, 3);
    w.run_jobs();
    ASSERT_LT(n, 100) << "batches do not pile up";
  }
  w.service.clear_faults();
  w.clock.advance(60);
  const std::size_t waiting = batches_waiting();
  const std::size_t before_window = mark(w);
  agent::queue(agent::Upload{.force = true});
  w.run_jobs();
  EXPECT_EQ(batch_posts(w, before_window), 25u);
  EXPECT_EQ(batches_waiting(), waiting - 25);
  w.clock.advance(60);
  kestrova_app::upload::flush_outbox(false);  // what the agent loop runs once the wait is over
  EXPECT_EQ(batches_waiting(), 0u);

  // Every line the monitor numbered arrived exactly once, in order, each batch under its own id.
  std::int64_t last = 0;
  kestrova_app::monitor::with_outbox([&](kestrova_core::outbox::Outbox& o) { last = o.seq(); });
  const json::Value batches = w.service.state()["batches"];
  std::vector<std::int64_t> numbers;
  std::set<std::string> ids;
  std::set<std::string> kinds;
  for (const auto& batch : batches) {
    EXPECT_TRUE(ids.insert(batch["batchId"].get<std::string>()).second) << "batch accepted twice";
    for (const auto& line : batch["samples"]) {
      numbers.push_back(line["seq"].get<std::int64_t>());
      kinds.insert(line["type"].get<std::string>() +
                   (line.contains("event") ? ":" + line["event"].get<std::string>() : ""));
    }
  }
  ASSERT_EQ(numbers.size(), std::size_t(last));
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], std::int64_t(i + 1));
  EXPECT_TRUE(kinds.count("event:headphones_on") && kinds.count("event:headphones_off") &&
              kinds.count("volume"))
      << "lines of every kind the monitor writes";
}
