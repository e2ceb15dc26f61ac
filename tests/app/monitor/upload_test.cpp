#include "kestrova_app/monitor/upload.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "kestrova_app/monitor/state.hpp"
#include "support/log_capture.hpp"
#include "support/monitor_fakes.hpp"

namespace monitor = kestrova_app::monitor;
namespace upload = kestrova_app::upload;
namespace json = kestrova_core::json;
using kestrova_app::engine::EngineError;
using kestrova_core::outbox::Outbox;
using kestrova_test::monitor_env;

namespace {

using Reply = std::expected<json::Value, EngineError>;

EngineError failure(std::uint16_t status, std::string code = "", std::uint64_t retry_after = 0) {
  return EngineError(status, "service.error", "", std::move(code), retry_after);
}

// An agent as the upload run sees it, answering every post from a script.
struct FakeUploadHost final : upload::Host {
  std::optional<std::string> owner_id = "member-7";
  std::deque<double> times;
  std::optional<double> retry_at;
  std::optional<double> limited_until;
  std::uint32_t failures = 0;
  double now = 5000;
  // Answers a post; by default the service accepts it.
  std::function<Reply(const std::string& batch)> answer;
  std::vector<std::string> posted;
  std::vector<EngineError> errors;

  std::optional<std::string> owner() override { return owner_id; }
  void with_pacing(const std::function<void(upload::Pacing&)>& f) override {
    upload::Pacing p{times, retry_at, limited_until, failures};
    f(p);
  }
  double uptime() override { return now; }
  kestrova_core::TimeStamp wall() override { return {1'765'000'000, 0}; }
  std::string device_id() override { return "device-1"; }
  Reply upload_batch(const std::string& body, const std::string& batch) override {
    EXPECT_NE(body.find("\"deviceId\":\"device-1\""), std::string::npos);
    posted.push_back(batch);
    return answer ? answer(batch) : Reply(json::Value::object());
  }
  void handle_engine_error(const EngineError& error) override { errors.push_back(error); }
};

// Seals `count` batches of one line each.
void make_batches(int count) {
  monitor::with_outbox([&](Outbox& outbox) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(outbox.append(json::parse(R"({"ts":"2025-12-06T05:46:40Z","type":"event","event":"headphones_on","data":{"route":"airpods"}})").value()));
      ASSERT_TRUE(outbox.seal());
    }
  });
}

std::size_t batch_count() {
  std::size_t n = 0;
  monitor::with_outbox([&](Outbox& outbox) { n = outbox.batches().size(); });
  return n;
}

}  // namespace

TEST(UploadPolicy, NothingHappensBeforeTheOutboxHasAnOwner) {
  monitor_env();
  monitor::with_outbox([](Outbox& outbox) {
    ASSERT_TRUE(outbox.append(json::parse(R"({"ts":"2025-12-06T05:46:40Z","type":"event","event":"headphones_on","data":{"route":"airpods"}})").value()));
  });
  FakeUploadHost host;
  host.owner_id.reset();
  upload::run(true, host);
  EXPECT_TRUE(host.posted.empty());
  EXPECT_EQ(batch_count(), 0u) << "not even sealed";
}

TEST(UploadPolicy, TwentyFivePostsInAnySixtySeconds) {
  monitor_env();
  make_batches(30);
  FakeUploadHost host;
  upload::run(false, host);
  EXPECT_EQ(host.posted.size(), 25u);
  EXPECT_EQ(host.retry_at, 5060.0);
  EXPECT_EQ(batch_count(), 5u);

  host.now = 5059.999;
  upload::run(false, host);
  EXPECT_EQ(host.posted.size(), 25u) << "an unforced run waits for the retry time";
  upload::run(true, host);
  EXPECT_EQ(host.posted.size(), 25u) << "a forced run still respects the window";

  host.now = 5060;
  upload::run(false, host);
  EXPECT_EQ(host.posted.size(), 30u);
  EXPECT_EQ(batch_count(), 0u);
  EXPECT_FALSE(host.retry_at) << "cleared by the successes";
}

TEST(UploadPolicy, RefusalsForGoodAreDroppedOthersKept) {
  struct Case {
    const char* label;
    EngineError answer;
    std::size_t posted;    // in the run, two batches waiting
    std::size_t left;      // batches left
    std::uint32_t failures;
    std::optional<double> retry_in;
    std::size_t errors;
  };
  const Case cases[] = {
      {"413", failure(413), 2, 0, 0, std::nullopt, 0},
      {"400", failure(400, "10001"), 2, 0, 0, std::nullopt, 0},
      {"422 with 20011", failure(422, "20011"), 1, 2, 1, 30, 1},
      {"429 without delay", failure(429, "", 0), 1, 2, 0, 1, 0},
      {"429 with 5000 s", failure(429, "", 5000), 1, 2, 0, 1800, 0},
      {"500", failure(500), 1, 2, 1, 30, 1},
      {"no answer", failure(0), 1, 2, 1, 30, 1},
  };
  for (const auto& c : cases) {
    monitor_env();
    make_batches(2);
    kestrova_test::LogCapture log("kestrova_app::upload");
    FakeUploadHost host;
    host.answer = [&](const std::string&) { return Reply(std::unexpected(c.answer)); };
    upload::run(true, host);
    EXPECT_EQ(host.posted.size(), c.posted) << c.label;
    EXPECT_EQ(batch_count(), c.left) << c.label;
    EXPECT_EQ(host.failures, c.failures) << c.label;
    EXPECT_EQ(host.retry_at, c.retry_in ? std::optional<double>(host.now + *c.retry_in) : std::nullopt)
        << c.label;
    EXPECT_EQ(host.errors.size(), c.errors) << c.label;
    const bool dropped = c.left == 0;
    EXPECT_EQ(log.events().size(), dropped ? 2u : 0u) << c.label;
    if (dropped) {
      EXPECT_EQ(log.events()[0].message, "batch refused for good") << c.label;
    }
    if (c.answer.status != 429 && !dropped) {
      EXPECT_EQ(monitor::snapshot().online, c.answer.status != 0) << c.label;
    }
  }
}

TEST(UploadPolicy, AForcedRunSkipsTheBackOffButNotARateLimitAnswer) {
  struct Case {
    const char* label;
    EngineError first;        // the answer to the first post; later posts succeed
    double forced_again;      // seconds after it: a forced run
    std::size_t posted_then;  // posts in all after that run
  };
  const Case cases[] = {
      {"500: back-off of 30 s", failure(500), 1, 3},
      {"429 asking for 7 s, 6.999 s later", failure(429, "", 7), 6.999, 1},
      {"429 asking for 7 s, 7 s later", failure(429, "", 7), 7, 3},
      {"429 without a delay, 1 s later", failure(429, "", 0), 1, 3},
  };
  for (const auto& c : cases) {
    monitor_env();
    make_batches(2);
    FakeUploadHost host;
    host.answer = [&](const std::string&) {
      return host.posted.size() == 1 ? Reply(std::unexpected(c.first)) : Reply(json::Value::object());
    };
    upload::run(true, host);
    ASSERT_EQ(host.posted.size(), 1u) << c.label;
    const double start = host.now;
    host.now = start + c.forced_again;
    upload::run(true, host);
    EXPECT_EQ(host.posted.size(), c.posted_then) << c.label;
    EXPECT_EQ(batch_count(), 3 - c.posted_then) << c.label;
    if (c.posted_then == 3) {
      EXPECT_FALSE(host.retry_at) << c.label;
      EXPECT_FALSE(host.limited_until) << c.label << ": cleared by the success";
    }
  }
}

TEST(UploadPolicy, BackOffDoublesUpToHalfAnHourAndASuccessResetsIt) {
  monitor_env();
  make_batches(1);
  FakeUploadHost host;
  bool fail = true;
  host.answer = [&](const std::string&) {
    return fail ? Reply(std::unexpected(failure(503))) : Reply(json::Value::object());
  };
  std::vector<double> waits;
  for (int i = 0; i < 8; ++i) {
    upload::run(false, host);
    waits.push_back(*host.retry_at - host.now);
    host.now = *host.retry_at;
  }
  EXPECT_EQ(waits, (std::vector<double>{30, 60, 120, 240, 480, 960, 1800, 1800}));
  fail = false;
  upload::run(false, host);
  EXPECT_EQ(host.failures, 0u);
  make_batches(1);
  fail = true;
  upload::run(false, host);
  EXPECT_EQ(*host.retry_at - host.now, 30);
}

TEST(UploadPolicy, ABatchRemovedWhileTheRunGoesOnIsSkipped) {
  auto& env = monitor_env();
  make_batches(3);
  std::vector<std::string> names;
  monitor::with_outbox([&](Outbox& outbox) { names = outbox.batches(); });
  FakeUploadHost host;
  host.answer = [&](const std::string& batch) {
    if (batch == names[0]) {
      std::filesystem::remove(kestrova_core::outbox::batch_path(env.folder / "outbox", names[1]));
    }
    return Reply(json::Value::object());
  };
  upload::run(true, host);
  EXPECT_EQ(host.posted, (std::vector<std::string>{names[0], names[2]}));
  EXPECT_EQ(host.times.size(), 3u) << "the skipped batch still counted toward the window";
}
