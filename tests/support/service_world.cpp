#include "support/service_world.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "../../app/src/monitor/internal.hpp"
#include "kestrova_app/agent/account.hpp"
#include "kestrova_app/agent/commands.hpp"
#include "kestrova_app/agent/loop.hpp"
#include "kestrova_app/engine/engine.hpp"
#include "kestrova_app/monitor/upload.hpp"
#include "support/fake_motion.hpp"
#include "support/fake_properties.hpp"
#include "support/test_engine.hpp"

namespace kestrova_test {

namespace agent = kestrova_app::agent;
namespace monitor = kestrova_app::monitor;

namespace {

ServiceWorld* build() {
  auto* w = new ServiceWorld();
  installed_fake_properties();
  installed_fake_motion();
  TestEngine engine(w->service.base_url(), w->service.ca_file());
  if (!kestrova_app::engine::install(std::move(engine.engine))) throw std::runtime_error("engine not installed");
  auto [fake, handle] = FakeApplication::make();
  w->app = fake;
  agent::Options options;
  options.clocks.uptime = [w] { return w->clock.uptime(); };
  options.clocks.wall = [w] { return w->clock.wall(); };
  options.monitor_clock = &w->clock;
  options.threads = false;
  options.system.notifications = [] { return std::optional<bool>(true); };
  options.system.login_enabled = [] { return false; };
  options.system.login_set = [](bool) { return kestrova_core::Result<void>(); };
  // Uploads are the real policy, run on the test's thread with the jobs; the realtime loop is
  // started by the tests that want it.
  options.system.flush_outbox = [](bool force) { kestrova_app::upload::flush_outbox(force); };
  options.system.ensure_socket = [] {};
  w->jobs = agent::start(handle, w->dir.path(), std::move(options));
  // Commands are not used here: the sampler gets a channel of its own.
  w->sampler.emplace(kestrova_core::channel<monitor::Msg>().second);

  w->run_jobs();  // the start's sync does nothing while unpaired
  auto paired = agent::redeem_code(w->service.pairing_code(), "captcha-token");
  if (!paired) throw std::runtime_error("pairing failed: " + paired.error().debug());
  w->run_jobs();
  (void)agent::agent_consent();
  w->run_jobs();
  const auto user = agent::me();
  w->member_id = user.at("id").get<std::string>();
  return w;
}

}  // namespace

void ServiceWorld::run_jobs() {
  while (auto job = jobs->try_receive()) agent::run_job(std::move(*job));
}

bool ServiceWorld::wait_live_reports() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (monitor::detail::state().live_in_flight.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

ServiceWorld& service_world() {
  static ServiceWorld* world = build();  // the engine and the agent live for the process
  return *world;
}

}  // namespace kestrova_test
