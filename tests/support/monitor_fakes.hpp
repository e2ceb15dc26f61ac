// The monitor's surroundings for tests: a host that records the jobs, views and errors the
// monitor produces and answers service calls from a script, a clock the test moves by hand,
// and the default audio output of the installed fake property table.
//
// The monitor state is process-wide, so `monitor_env` installs it once per process (in a
// temporary folder, with the fakes below) and puts everything back to its initial value on
// every call:
//
//   auto& env = kestrova_test::monitor_env();
//   env.host.gate = true;
//   kestrova_test::set_output({.uid = "A4-83-E7-12-34-56", .name = "AirPods Pro"});
//   monitor::Sampler sampler(env.take_receiver());
//   sampler.round();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_app/monitor/host.hpp"
#include "kestrova_app/monitor/state.hpp"
#include "kestrova_core/listen/output.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_test {

// One job or call the monitor asked of the agent, as text: "upload force", "upload",
// "call <path> <body>", "prior <model>", "calibrationList <frame key>", "calibrationSave".
class FakeMonitorHost final : public kestrova_app::monitor::Host {
 public:
  using Reply = std::expected<kestrova_core::json::Value, kestrova_app::engine::EngineError>;

  bool gate = false;
  bool visible = false;
  kestrova_core::json::Value member_record = nullptr;
  std::string id = "device-1";
  // Answers live reports; by default an empty content.
  std::function<Reply(const std::string& path, const kestrova_core::json::Value& body)> answer;

  bool gate_open() override { return gate; }
  void queue_upload(bool force) override;
  void queue_call(std::string path, kestrova_core::json::Value body) override;
  void queue_prior(std::string model) override;
  void queue_calibration_list(std::string frame_key, std::string pair_key) override;
  void queue_calibration_save() override;
  void emit() override;
  void notify_nudge() override;
  bool page_visible() override { return visible; }
  kestrova_core::json::Value member() override { return member_record; }
  std::string device_id() override { return id; }
  Reply call(std::string path, kestrova_core::json::Value body) override;
  void handle_engine_error(const kestrova_app::engine::EngineError& error) override;

  std::vector<std::string> jobs() const;
  // Bodies of the live reports sent so far.
  std::vector<kestrova_core::json::Value> reports() const;
  int emits() const;
  int nudges() const;
  std::vector<kestrova_app::engine::EngineError> errors() const;
  // Waits (generously bounded) until `count` live reports have finished.
  bool wait_reports_done(std::size_t count) const;
  void clear();

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::string> jobs_;
  std::vector<kestrova_core::json::Value> reports_;
  std::size_t reports_done_ = 0;
  std::vector<kestrova_app::engine::EngineError> errors_;
  int emits_ = 0;
  int nudges_ = 0;
};

// A clock that moves only when told; `sleep` moves it by the time slept.
class FakeClock final : public kestrova_app::monitor::Clock {
 public:
  double uptime() override;
  kestrova_core::TimeStamp wall() override;
  void sleep(double seconds) override { advance(seconds); }
  void wake() override {}
  // Moves both clocks forward.
  void advance(double seconds);
  void set(double uptime, kestrova_core::TimeStamp wall);

 private:
  mutable std::mutex lock_;
  double uptime_ = 1000;
  std::int64_t wall_nanos_ = 1'765'000'000'000'000'000;
};

// The default output as the installed fake property table reports it.
struct FakeOutput {
  std::optional<std::string> uid;
  std::optional<std::string> name;
  std::uint32_t transport = kestrova_core::listen::kTransportBluetooth;
  float volume = 0.5f;
  bool muted = false;
  bool running = true;
};
// Sets the default output; nullopt leaves the system without one.
void set_output(const std::optional<FakeOutput>& output);

struct MonitorEnv {
  FakeMonitorHost host;
  FakeClock clock;
  std::filesystem::path folder;
  // The command channel's receiving end, for a Sampler.
  kestrova_core::Receiver<kestrova_app::monitor::Msg> take_receiver();
  std::optional<kestrova_core::Receiver<kestrova_app::monitor::Msg>> receiver;
};

// The installed monitor, reset to its initial state: empty record, empty outbox, no hints, no
// demand, initial live state, fresh host and clock, no output, motion not determined.
MonitorEnv& monitor_env();

// The lines waiting in the outbox's pending file, in order.
std::vector<kestrova_core::json::Value> pending_lines();

}  // namespace kestrova_test
