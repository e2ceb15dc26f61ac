// Engines for tests: built through the test-only settings against a service double (its
// address and CA), over an in-memory keychain, with a clock the test sets and a sleeper that
// records the busy waits instead of sleeping.
//
//   kestrova_test::ServiceDouble service;
//   kestrova_test::TestEngine t(service.base_url(), service.ca_file());
//   auto content = t.engine->call("/user/public/1.0/detail", Value::object());
//   EXPECT_TRUE(t.hooks->waits().empty());
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrova_app/engine/engine.hpp"
#include "support/fake_keychain.hpp"

namespace kestrova_test {

// The facts every test engine reports.
kestrova_core::os::DeviceFacts test_facts();

// What a test reads and sets while its engine runs.
class EngineHooks {
 public:
  // The wall clock the engine sees: the real one until `set_now`.
  void set_now(kestrova_core::TimeStamp now);
  kestrova_core::TimeStamp now() const;
  // The busy waits the engine asked for, in order.
  std::vector<std::chrono::seconds> waits() const;
  void record_wait(std::chrono::seconds wait);

 private:
  mutable std::mutex mutex_;
  bool fixed_ = false;
  kestrova_core::TimeStamp now_;
  std::vector<std::chrono::seconds> waits_;
};

// The test settings: the given address and CA, the keychain vault over `keychain`, the test
// facts, no proxy, `timeout` per exchange, and `hooks` as clock and sleeper.
kestrova_app::engine::Settings test_settings(const std::string& base_url, const std::filesystem::path& ca_file,
                                             std::shared_ptr<FakeKeychain> keychain,
                                             std::shared_ptr<EngineHooks> hooks,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// An engine built from `test_settings` with a fresh keychain (or the given one); creation must
// succeed.
struct TestEngine {
  TestEngine(const std::string& base_url, const std::filesystem::path& ca_file,
             std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>(),
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::shared_ptr<FakeKeychain> keychain;
  std::shared_ptr<EngineHooks> hooks;
  std::unique_ptr<kestrova_app::engine::Engine> engine;

  // The secrets as the vault holds them now.
  kestrova_app::engine::Secrets stored() const;
};

}  // namespace kestrova_test
