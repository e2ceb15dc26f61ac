/*
 * Sets up the one agent of the test process over fakes and lets tests step it by hand. agent_world
 * wires the fakes into the agent's options by pointer and keeps the job receiver that agent::start
 * returns. no_wait, next_job and run_jobs take from that one receiver, so a job taken through one
 * is gone for the others. The world is shared, so what one test changes is still there for the
 * next.
 */
#include "support/agent_world.hpp"

#include "kestrova_core/login/login.hpp"
#include "kestrova_core/vault/write.hpp"

namespace kestrova_test {

namespace agent = kestrova_app::agent;
namespace json = kestrova_core::json;

agent::JobWait AgentWorld::no_wait() {
  return [this](double seconds) -> std::optional<agent::Job> {
    if (auto job = jobs->try_receive()) return job;
    clock.advance(seconds);
    return std::nullopt;
  };
}

std::optional<agent::Job> AgentWorld::next_job() { return jobs->try_receive(); }

void AgentWorld::run_jobs() {
  while (auto job = jobs->try_receive()) agent::run_job(std::move(*job));
}

json::Value AgentWorld::last_view() const {
  auto views = app->emitted("agent");
  return views.empty() ? json::Value(nullptr) : views.back().payload;
}

AgentWorld& agent_world(const std::function<void(const std::filesystem::path&)>& prepare) {
  // The lambda runs on the first call alone, so a `prepare` passed to a later call is ignored.
  static AgentWorld* world = [&] {
    auto* w = new AgentWorld();  // lives for the process, as the agent's state does
    if (prepare) prepare(w->dir.path());
    auto [app, handle] = FakeApplication::make();
    w->app = app;
    agent::Options options;
    options.clocks.uptime = [w] { return w->clock.uptime(); };
    options.clocks.wall = [w] { return w->clock.wall(); };
    options.service = &w->service;
    options.monitor_clock = &w->clock;
    options.threads = false;
    options.system.notifications = [w] { return w->permission; };
    options.system.login_enabled = [w] { return w->login.load(); };
    options.system.login_set = [w](bool on) -> kestrova_core::Result<void> {
      // Switching on fails either way, and this callback changes `login` only when switching off;
      // a test that needs it on stores true in `login` itself.
      if (on && w->login_manager_missing)
        return std::unexpected(kestrova_core::Error(std::make_shared<kestrova_core::login::ManagerUnavailable>("no manager")));
      if (on) return kestrova_core::fail("refused by the system");
      w->login = false;
      return {};
    };
    options.system.flush_outbox = [w](bool force) {
      // A forced flush counts in both: one plain and one forced leave `flushes` at 2 and
      // `forced_flushes` at 1.
      ++w->flushes;
      if (force) ++w->forced_flushes;
    };
    options.system.ensure_socket = [w] { ++w->sockets; };
    w->jobs = agent::start(handle, w->dir.path(), std::move(options));
    w->loop = agent::Loop::starting(w->clock.uptime());
    return w;
  }();
  return *world;
}

json::Value parse_json(std::string_view text) { return json::parse(text).value(); }

std::string file_text(const std::filesystem::path& path) {
  return kestrova_core::vault::read_file(path).value_or("");
}

json::Value member(std::string id) {
  return json::Value{{"id", std::move(id)},
                     {"displayName", "Ada"},
                     {"memberKind", "ADULT"},
                     {"role", "MASTER"},
                     {"sessionScope", "user"},
                     {"acceptance", {{"required", false}, {"watchers", {"Bo"}}}}};
}

}  // namespace kestrova_test
