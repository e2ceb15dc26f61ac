// What the agent uses of the service engine.
//
// The agent makes every service call through one `Service`: the installed engine in the
// application (`engine_service`), a scripted one in tests of the agent's rules. Replies are
// the reply envelope's content, failures one `EngineError`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_app/engine/error.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::agent {

using Reply = std::expected<kestrova_core::json::Value, engine::EngineError>;
using Done = std::expected<void, engine::EngineError>;

class Service {
 public:
  virtual ~Service() = default;

  // Whether the engine holds a session; never waits for a running call.
  virtual bool paired() = 0;
  // A copy of the session's member record, or null without a session.
  virtual kestrova_core::json::Value user() = 0;
  // Replaces the session's member record (nothing without a session).
  virtual void set_user(kestrova_core::json::Value record) = 0;
  virtual std::string device_id() = 0;
  // The page language, "en" until the page reports its own.
  virtual std::string language() = 0;
  virtual void set_locale(std::string language, std::string time_zone) = 0;

  // One signed-in call, serialised with every other signed-in call.
  virtual Reply call(std::string_view path, const kestrova_core::json::Value& body) = 0;
  // A request without session and call lock (version check, holder query).
  virtual Reply request(std::string_view path, const kestrova_core::json::Value& body) = 0;
  // Redeems a pairing code; on success the engine holds the new session.
  virtual Done pair(std::string_view code, std::string_view captcha_token) = 0;
  // Releases the device and forgets the session.
  virtual Done release() = 0;
  // Drops the session and the pending idempotency keys.
  virtual void forget_session() = 0;
  // Registers the device, with the headphones' AirPods model when known.
  virtual Reply register_device(const std::optional<std::string>& airpods_model) = 0;
  // Reads and clears the flag set by a reply with HTTP status 426.
  virtual bool take_upgrade() = 0;
};

}  // namespace kestrova_app::agent
