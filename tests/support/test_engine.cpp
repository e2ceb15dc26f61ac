/*
 * Builds engines whose clock, sleeper, secrets and device facts come from the test. One
 * EngineHooks object is shared by the test and the callbacks in the settings: the engine takes the
 * time from it and reports its waits to it, under one mutex. TestEngine joins the parts, and reads
 * stored secrets back from the keychain given to the vault.
 */
#include "support/test_engine.hpp"

#include <stdexcept>

namespace kestrova_test {

namespace engine = kestrova_app::engine;

kestrova_core::os::DeviceFacts test_facts() { return {"ThinkPad X1 Carbon Gen 11", "Studio's iMac", "12"}; }

void EngineHooks::set_now(kestrova_core::TimeStamp now) {
  std::lock_guard lock(mutex_);
  fixed_ = true;
  now_ = now;
}

kestrova_core::TimeStamp EngineHooks::now() const {
  std::lock_guard lock(mutex_);
  return fixed_ ? now_ : kestrova_core::wall_now();
}

std::vector<std::chrono::seconds> EngineHooks::waits() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller's list stays as it is while the engine records more.
  return waits_;
}

void EngineHooks::record_wait(std::chrono::seconds wait) {
  std::lock_guard lock(mutex_);
  waits_.push_back(wait);
}

engine::Settings test_settings(const std::string& base_url, const std::filesystem::path& ca_file,
                               std::shared_ptr<FakeKeychain> keychain, std::shared_ptr<EngineHooks> hooks,
                               std::chrono::milliseconds timeout) {
  engine::Settings settings;
  settings.base_url = base_url;
  settings.ca_file = ca_file;
  settings.vault = kestrova_core::vault::Vault::keychain(std::string(engine::kVaultService), std::move(keychain));
  settings.facts = &test_facts;
  settings.timeout = timeout;
  settings.no_proxy = true;
  // Both callbacks hold a shared_ptr of their own, so the hooks live as long as the settings do.
  settings.wall_clock = [hooks] { return hooks->now(); };
  settings.sleep = [hooks](std::chrono::seconds wait) { hooks->record_wait(wait); };
  return settings;
}

TestEngine::TestEngine(const std::string& base_url, const std::filesystem::path& ca_file,
                       std::shared_ptr<FakeKeychain> keychain_, std::chrono::milliseconds timeout)
    : keychain(std::move(keychain_)), hooks(std::make_shared<EngineHooks>()) {
  // `keychain` is the member here; the parameter `keychain_` has already been moved from.
  auto made = engine::Engine::create(test_settings(base_url, ca_file, keychain, hooks, timeout));
  if (!made) throw std::runtime_error("test engine: " + made.error().to_string());
  engine = std::move(*made);
}

engine::Secrets TestEngine::stored() const {
  auto text = keychain->item(engine::kVaultService, kestrova_core::vault::kAccount);
  if (!text) throw std::runtime_error("test engine: nothing stored");
  // Parsed afresh from the keychain's text on each call.
  auto secrets = engine::read_secrets(*text);
  if (!secrets) throw std::runtime_error("test engine: " + secrets.error().to_string());
  return *secrets;
}

}  // namespace kestrova_test
