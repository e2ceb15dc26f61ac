// The agent started once per process over fakes: a recording application, a scripted engine,
// a hand-moved clock and a data folder of its own. No thread is started; tests run passes and
// jobs themselves with the job receiver.
//
//   auto& w = kestrova_test::agent_world();
//   w.service.sign_in(member);
//   kestrova_app::agent::pass(w.loop, w.no_wait());
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "kestrova_app/agent/agent.hpp"
#include "kestrova_app/agent/loop.hpp"
#include "support/fake_application.hpp"
#include "support/fake_service.hpp"
#include "support/monitor_fakes.hpp"
#include "support/temp_dir.hpp"

namespace kestrova_test {

struct AgentWorld {
  TempDir dir;
  std::shared_ptr<FakeApplication> app;
  FakeService service;
  FakeClock clock;
  kestrova_app::agent::Loop loop;
  std::optional<kestrova_core::Receiver<kestrova_app::agent::Job>> jobs;
  std::atomic<int> flushes{0}, forced_flushes{0}, sockets{0};
  std::atomic<bool> login{false};
  // Whether switching launch at login on fails for want of a manager (else with a plain error).
  std::atomic<bool> login_manager_missing{false};
  std::optional<bool> permission = true;

  // A wait that takes a job already queued, else moves the clock by the wait and gives none.
  kestrova_app::agent::JobWait no_wait();
  // The job waiting first, if any.
  std::optional<kestrova_app::agent::Job> next_job();
  // Runs every queued job on this thread.
  void run_jobs();
  // The last view sent as event "agent".
  kestrova_core::json::Value last_view() const;
};

// Starts the agent on first use; `prepare` may put files into the data folder before.
AgentWorld& agent_world(const std::function<void(const std::filesystem::path&)>& prepare = {});

// A JSON text the test wrote; it must parse.
kestrova_core::json::Value parse_json(std::string_view text);
// The whole content of a file, empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// A member record: adult owner with an id, acceptance not required.
kestrova_core::json::Value member(std::string id = "u-1");

}  // namespace kestrova_test
