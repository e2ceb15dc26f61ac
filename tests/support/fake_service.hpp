// A scripted engine for tests of the agent's rules: it answers each path with the reply set
// for it (an empty object by default), records every request in order and keeps a session
// that pairing, releasing and forgetting change as the engine would. Safe on any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kestrova_app/agent/service.hpp"

namespace kestrova_test {

class FakeService final : public kestrova_app::agent::Service {
 public:
  using Reply = kestrova_app::agent::Reply;
  using Done = kestrova_app::agent::Done;

  struct Sent {
    std::string path;
    kestrova_core::json::Value body;
  };

  // Script.
  void answer(std::string path, Reply reply);
  void answer_error(std::string path, std::uint16_t status, std::string key);
  // Runs before each reply of `path` is taken (to race another thread against a call).
  void before(std::string path, std::function<void()> hook);
  void sign_in(kestrova_core::json::Value user);
  void set_upgrade() { upgrade_ = true; }
  // What pairing does: success signs in with `user`, or fails with `error`.
  void pair_as(kestrova_core::json::Value user);
  void pair_fails(kestrova_app::engine::EngineError error);
  void release_fails(kestrova_app::engine::EngineError error);

  // Records.
  std::vector<Sent> sent() const;
  std::vector<std::string> paths() const;
  int count(std::string_view path) const;
  void clear_sent();
  std::string locale_zone() const;

  bool paired() override;
  kestrova_core::json::Value user() override;
  void set_user(kestrova_core::json::Value record) override;
  std::string device_id() override { return "device-1"; }
  std::string language() override;
  void set_locale(std::string language, std::string time_zone) override;
  Reply call(std::string_view path, const kestrova_core::json::Value& body) override;
  Reply request(std::string_view path, const kestrova_core::json::Value& body) override;
  Done pair(std::string_view code, std::string_view captcha_token) override;
  Done release() override;
  void forget_session() override;
  Reply register_device(const std::optional<std::string>& airpods_model) override;
  bool take_upgrade() override { return upgrade_.exchange(false); }

 private:
  Reply reply_for(std::string_view path, const kestrova_core::json::Value& body);

  mutable std::mutex lock_;
  std::map<std::string, Reply, std::less<>> replies_;
  std::map<std::string, std::function<void()>, std::less<>> hooks_;
  std::vector<Sent> sent_;
  bool paired_ = false;
  kestrova_core::json::Value user_ = nullptr;
  std::string language_ = "en";
  std::string zone_;
  kestrova_core::json::Value pair_user_ = nullptr;
  std::optional<kestrova_app::engine::EngineError> pair_error_;
  std::optional<kestrova_app::engine::EngineError> release_error_;
  std::atomic<bool> upgrade_{false};
};

}  // namespace kestrova_test
