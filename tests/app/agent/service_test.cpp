// The agent against the service double through the real engine, on loopback with TLS.
#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "kestrova_app/agent/account.hpp"
#include "kestrova_app/agent/agent.hpp"
#include "kestrova_app/agent/commands.hpp"
#include "kestrova_app/agent/refresh.hpp"
#include "kestrova_app/agent/loop.hpp"
#include "kestrova_app/agent/view.hpp"
#include "kestrova_app/engine/engine.hpp"
#include "kestrova_core/vault/write.hpp"
#include "support/fake_application.hpp"
#include "support/monitor_fakes.hpp"
#include "support/service_double.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

namespace agent = kestrova_app::agent;
namespace json = kestrova_core::json;

namespace {

// The double, an installed engine talking to it and the agent started without threads.
struct Live {
  kestrova_test::ServiceDouble service;
  kestrova_test::TempDir dir;
  kestrova_test::FakeClock clock;
  std::shared_ptr<kestrova_test::FakeApplication> app;
  std::optional<kestrova_core::Receiver<agent::Job>> jobs;
  agent::Loop loop;
  std::atomic<int> uploads{0}, sockets{0};

  Live() {
    kestrova_test::TestEngine engine(service.base_url(), service.ca_file());
    EXPECT_TRUE(kestrova_app::engine::install(std::move(engine.engine)));
    auto [fake, handle] = kestrova_test::FakeApplication::make();
    app = fake;
    agent::Options options;
    options.clocks.uptime = [this] { return clock.uptime(); };
    options.clocks.wall = [this] { return clock.wall(); };
    options.monitor_clock = &clock;
    options.threads = false;
    options.system.notifications = [] { return std::optional<bool>(true); };
    options.system.login_enabled = [] { return false; };
    options.system.login_set = [](bool) { return kestrova_core::Result<void>(); };
    // No upload runs or realtime thread here: a detached thread still talking to the double
    // while the test process exits would outlive the objects it uses.
    options.system.flush_outbox = [this](bool) { ++uploads; };
    options.system.ensure_socket = [this] { ++sockets; };
    jobs = agent::start(handle, dir.path(), std::move(options));
    loop = agent::Loop::starting(clock.uptime());
  }

  void run_jobs() {
    while (auto job = jobs->try_receive()) agent::run_job(std::move(*job));
  }
  agent::JobWait no_wait() {
    return [this](double seconds) -> std::optional<agent::Job> {
      if (auto job = jobs->try_receive()) return job;
      clock.advance(seconds);
      return std::nullopt;
    };
  }
  std::vector<std::string> paths(std::size_t since = 0) const {
    std::vector<std::string> out;
    for (const auto& r : service.requests(since)) out.push_back(r.path);
    return out;
  }
};

Live& live() {
  static Live* world = new Live();  // the engine and the agent live for the process
  return *world;
}

// agent.json as the agent last wrote it.
agent::Saved saved_on_disk(const Live& w) {
  return agent::parse_saved(kestrova_core::vault::read_file(w.dir / "agent.json").value_or("")).value();
}

}  // namespace

// Pairs with a fresh code typed in lower case with a hyphen and blanks, then runs the sync.
void pair_and_sync(Live& w) {
  const std::string code = w.service.pairing_code();
  std::string typed = " " + code.substr(0, 4) + "-" + code.substr(4) + " ";
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto paired = agent::redeem_code(typed, "captcha-token");
  ASSERT_TRUE(paired) << paired.error().debug();
  EXPECT_EQ((*paired)["paired"], true);
  const auto redeem = w.service.requests(0, "/pairing/public/1.0/redeem").back().json();
  EXPECT_EQ(redeem["code"], code);
  EXPECT_EQ(redeem["captcha"], "captcha-token");
  w.run_jobs();
}

TEST(AgentOverService, PairingThenSyncSendsEachBodyAndKeepsWhatTheRepliesSay) {
  auto& w = live();
  w.run_jobs();  // the start's sync is dropped while unpaired
  EXPECT_TRUE(w.service.requests().empty());
  pair_and_sync(w);
  const auto sent = w.paths();
  for (const char* path : {"/device/public/1.0/register", "/headphone/public/1.0/list",
                           "/history/public/1.0/summary", "/rules/public/1.0/detail"})
    EXPECT_NE(std::find(sent.begin(), sent.end(), path), sent.end()) << path;
  const auto summary = w.service.requests(0, "/history/public/1.0/summary").at(0).json();
  ASSERT_TRUE(summary["userId"].is_string());
  EXPECT_EQ(saved_on_disk(w).owner, summary["userId"].get<std::string>());
  EXPECT_EQ(agent::view()["phase"], "consent");
  EXPECT_EQ(w.sockets.load(), 1);
  EXPECT_EQ(w.uploads.load(), 1);
  EXPECT_EQ(agent::agent_consent()["phase"], "main");
  EXPECT_TRUE(agent::agent_consent()["instantDb"].is_number());
}

TEST(AgentOverService, A426IsAnsweredByAForcedVersionCheckOnTheNextPass) {
  auto& w = live();
  pair_and_sync(w);
  w.service.configure(json::Value{{"version", {{"update", "soft"}, {"latestVersion", "1.0.2"}}}});
  w.service.script("/history/public/1.0/summary", json::Value{{"kind", "status"}, {"status", 426}});
  agent::queue(agent::Refresh{true});
  agent::pass(w.loop, w.no_wait());  // runs the refresh, which meets the 426
  const std::size_t before = w.service.requests().size();
  agent::pass(w.loop, w.no_wait());
  EXPECT_EQ(w.paths(before).at(0), "/app/public/1.0/version");
  EXPECT_EQ(agent::view()["update"]["latestVersion"], "1.0.2");
  // A version request refused with 426 too: the notice becomes the forced one.
  w.service.script("/app/public/1.0/version", json::Value{{"kind", "status"}, {"status", 426}}, 2);
  agent::check_version(true);
  agent::pass(w.loop, w.no_wait());
  EXPECT_EQ(json::dump(agent::view()["update"]), R"({"update":"force"})");
}

TEST(AgentOverService, UnpairLogsOutReleasesAndResetsTheRecords) {
  auto& w = live();
  pair_and_sync(w);
  agent::agent_consent();
  const std::size_t before = w.service.requests().size();
  auto view = agent::unpair_device();
  ASSERT_TRUE(view) << view.error().debug();
  // The holder is read again once released: the computer is no longer held, the query answers
  // 404, shown as no holder.
  EXPECT_EQ(w.paths(before), (std::vector<std::string>{"/credential/public/1.0/logout", "/device/public/1.0/release",
                                                       "/device/public/1.0/holder"}));
  EXPECT_EQ(w.service.requests(before, "/device/public/1.0/holder").at(0).reply["status"], 404);
  EXPECT_EQ((*view)["phase"], "pairing");
  EXPECT_EQ((*view)["removed"], false);
  EXPECT_TRUE((*view)["holder"].is_null());
  EXPECT_EQ(saved_on_disk(w), agent::Saved{});
}

TEST(AgentOverService, ABadCodeIsTheServicesErrorAndChangesNothing) {
  auto& w = live();
  auto refused = agent::redeem_code("ABCDEFGH", "captcha-token");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().key, "pairing.code.invalid");
  EXPECT_EQ(agent::view()["paired"], false);
  EXPECT_TRUE(w.app->emitted("agent").empty());
}
