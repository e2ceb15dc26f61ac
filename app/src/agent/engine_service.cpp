/*
 * Adapts the process-wide engine to the Service interface that the rest of the agent calls. The
 * adapter holds no state: each call goes straight to the engine, so the engine has to be installed
 * before the first one that needs it.
 */
#include "kestrova_app/agent/agent.hpp"
#include "kestrova_app/engine/engine.hpp"

namespace kestrova_app::agent {

namespace json = kestrova_core::json;

namespace {

class EngineService final : public Service {
 public:
  // The engine is looked up on every call instead of being kept as a reference, so creating the
  // adapter does not require an installed engine.
  bool paired() override { return engine::installed().paired(); }
  json::Value user() override { return engine::installed().user(); }
  void set_user(json::Value record) override { engine::installed().set_user(record); }
  std::string device_id() override { return engine::installed().device_id(); }
  std::string language() override { return engine::installed().language(); }
  void set_locale(std::string language, std::string time_zone) override {
    engine::installed().set_locale(std::move(language), std::move(time_zone));
  }
  Reply call(std::string_view path, const json::Value& body) override {
    return engine::installed().call(path, body);
  }
  Reply request(std::string_view path, const json::Value& body) override {
    return engine::request(engine::installed(), path, body);
  }
  Done pair(std::string_view code, std::string_view captcha_token) override {
    auto reply = engine::installed().pair(code, captcha_token);
    // A successful reply carries a value that Done has no room for; only the error is passed on.
    if (!reply) return std::unexpected(std::move(reply).error());
    return {};
  }
  Done release() override { return engine::installed().release(); }
  void forget_session() override { engine::installed().forget_session(); }
  Reply register_device(const std::optional<std::string>& airpods_model) override {
    return engine::register_device(airpods_model);
  }
  bool take_upgrade() override { return engine::take_upgrade_flag(); }
};

}  // namespace

Service& engine_service() {
  // Created on first use, which the language makes thread-safe, and never deleted, because
  // detached threads may call it until the process ends.
  static EngineService* adapter = new EngineService();
  return *adapter;
}

}  // namespace kestrova_app::agent
