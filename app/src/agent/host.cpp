/*
 * Lets the monitor reach the agent and the service without knowing either. Its requests for work
 * become jobs that the agent's worker runs later, while call() and the plain queries are answered
 * at once on the monitor's own thread. Queries that need the agent's state check installed()
 * first, because state() panics before start().
 */
#include "host.hpp"

#include "kestrova_app/agent/agent.hpp"
#include "kestrova_app/agent/view.hpp"

namespace kestrova_app::agent {

namespace json = kestrova_core::json;

namespace {

class AgentHost final : public monitor::Host {
 public:
  // Opens only for a paired, accepted user whose consent is recorded and who owns the saved data.
  bool gate_open() override {
    if (!installed()) return false;
    AgentState& s = state();
    std::lock_guard guard(s.lock);
    if (!service().paired()) return false;
    const json::Value user = service().user();
    // An unknown acceptance, an empty optional, closes the gate just like a refusal.
    if (acceptance(user) != std::optional<bool>(true)) return false;
    if (!s.saved.consent_seen || !s.saved.owner) return false;
    const auto id = user.is_object() ? user.find("id") : user.end();
    // The owner is set in begin() once the outbox is activated for that id. With owner "a" and a
    // signed-in user "b" the gate stays closed.
    return user.is_object() && id != user.end() && id->is_string() &&
           id->get<std::string>() == *s.saved.owner;
  }
  void queue_upload(bool force) override { queue(Upload{force}); }
  void queue_call(std::string path, json::Value body) override {
    queue(Call{std::move(path), std::move(body)});
  }
  void queue_prior(std::string model) override { queue(Prior{std::move(model)}); }
  void queue_calibration_list(std::string frame_key, std::string pair_key) override {
    queue(CalibrationList{std::move(frame_key), std::move(pair_key)});
  }
  void queue_calibration_save() override { queue(CalibrationSave{}); }
  void emit() override { agent::emit(); }
  void notify_nudge() override { agent::notify(); }
  bool page_visible() override { return installed() && state().page_visible.load(); }
  json::Value member() override { return me(); }
  std::string device_id() override { return service().device_id(); }
  std::expected<json::Value, engine::EngineError> call(std::string path, json::Value body) override {
    return service().call(path, body);
  }
  void handle_engine_error(const engine::EngineError& error) override {
    (void)agent::handle_engine_error(error);
  }
};

}  // namespace

monitor::Host& monitor_host() {
  // Never deleted, so the reference stays valid for threads still running at exit.
  static AgentHost* host = new AgentHost();
  return *host;
}

}  // namespace kestrova_app::agent
