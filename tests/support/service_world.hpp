// The application's agent, monitor and upload policy against the service double, through the
// real engine on loopback with TLS: started once per process, paired with a fresh code, the
// sync run and consent given, so the monitoring gate is open. No agent or monitor thread runs:
// tests run jobs (uploads included, through the real upload policy) and sampling rounds
// themselves, on a clock they move by hand, with the default output from the fake property
// table (`set_output`).
//
//   auto& w = kestrova_test::service_world();
//   kestrova_test::set_output(FakeOutput{.uid = "A4-83-E7-12-34-56:output", .name = "AirPods Pro"});
//   w.sampler.round();            // queues "headphones_on" and a forced upload
//   w.run_jobs();                 // the upload reaches the double
//   auto batches = w.service.state()["batches"];
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kestrova_app/agent/agent.hpp"
#include "kestrova_app/monitor/loop.hpp"
#include "support/fake_application.hpp"
#include "support/monitor_fakes.hpp"
#include "support/service_double.hpp"
#include "support/temp_dir.hpp"

namespace kestrova_test {

struct ServiceWorld {
  ServiceDouble service;
  TempDir dir;
  FakeClock clock;  // the agent's and the monitor's uptime and wall clocks
  std::shared_ptr<FakeApplication> app;
  std::optional<kestrova_core::Receiver<kestrova_app::agent::Job>> jobs;
  std::optional<kestrova_app::monitor::Sampler> sampler;
  std::string member_id;

  // Runs every queued job on this thread.
  void run_jobs();
  // Waits (generously bounded) until no live report is in flight.
  bool wait_live_reports() const;
};

// The world, built on first use.
ServiceWorld& service_world();

}  // namespace kestrova_test
