// The page's nineteen commands: names, argument decoding, where each runs, and the answer.
//
// The shell hands every call that passed its checks to `invoke_handler` on the main thread.
// Twelve commands run there to completion; seven start a task that answers when its body
// ends. The bodies themselves belong to the agent, the diagnostics and the captcha window;
// they reach the dispatcher through `Bodies`, so the table and its rules stand on their own
// (tests fill `Bodies` with recording fakes).
//
//   commands::Invocation call{"agent_pair", args, std::move(responder)};
//   if (!commands::invoke_handler(call, bodies, spawn)) reject(commands::not_found_text(name));
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_app/engine/error.hpp"
#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::commands {

using kestrova_core::json::Value;

// Answers one page call, once.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Value value) = 0;
  virtual void reject(Value error) = 0;
};

struct Invocation {
  std::string command;
  // The named arguments; an object.
  Value args;
  std::unique_ptr<Responder> responder;
};

// Where the page wants the captcha window, in points of the panel's content.
struct Slot {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A body that answers the agent view or an engine error.
using ViewOrError = std::expected<Value, engine::EngineError>;

struct Bodies {
  // The service base address reported as `engineUrl`.
  std::string engine_url;
  std::function<Value()> agent_state;
  std::function<ViewOrError(std::string code, std::string captcha_token)> agent_pair;
  std::function<ViewOrError()> agent_sync;
  std::function<ViewOrError()> agent_holder;
  std::function<ViewOrError()> agent_unpair;
  std::function<ViewOrError()> agent_accept;
  std::function<ViewOrError()> agent_withdraw;
  std::function<Value()> agent_consent;
  std::function<Value(std::string action)> agent_posture;
  std::function<void(bool visible)> agent_visible;
  // The view, or the reason the switch failed (the page shows it).
  std::function<ViewOrError(bool on)> agent_login_item;
  std::function<void(std::string language, std::string time_zone)> connect_hello;
  // Called on the main thread as a `captcha_open` call arrives, before its task starts: the
  // ticket that orders this open among the page's other opens and closes.
  std::function<std::uint64_t()> captcha_request;
  // Runs on a worker with the ticket taken for the call; answers an error text, or nothing
  // on success.
  std::function<std::optional<std::string>(std::uint64_t ticket, std::string url, std::optional<Slot> slot)>
      captcha_open;
  std::function<void(Slot slot, bool visible)> captcha_place;
  std::function<void()> captcha_close;
};

// Starts `work` off the main thread; false when it could not be started.
using Spawn = std::function<bool(std::function<void()> work)>;

// Answers a call of the table (or starts the task that will) and returns true; any other
// name returns false and leaves the call unanswered.
bool invoke_handler(Invocation& call, const Bodies& bodies, const Spawn& spawn);

// Whether `name` is one of the nineteen commands (exact, case-sensitive, whole name).
bool known_command(std::string_view name);

// The rejection of a name that is not in the table.
std::string not_found_text(std::string_view name);
// The rejection of a task that ended without a result.
std::string failed_task_text(std::string_view name);

// `app_config`'s reply: appStore, build, diagnostics, engineUrl, platform, version,
// websiteUrl, in this order. `appStore` is whether APP_SANDBOX_CONTAINER_ID is set now.
Value app_config(std::string_view engine_url);

// Decoders of the argument types; a failure is the rejection text naming the command and
// the argument.
kestrova_core::Result<std::string> text_argument(std::string_view command, const Value& args, std::string_view name);
kestrova_core::Result<bool> flag_argument(std::string_view command, const Value& args, std::string_view name);
kestrova_core::Result<std::optional<std::string>> optional_text_argument(std::string_view command, const Value& args,
                                                                        std::string_view name);
kestrova_core::Result<Slot> slot_argument(std::string_view command, const Value& args, std::string_view name);
kestrova_core::Result<std::optional<Slot>> optional_slot_argument(std::string_view command, const Value& args,
                                                                 std::string_view name);

// The error rule of the agent tasks: reports a server failure (status 500 or more) or a key
// of exactly "vault.unavailable" or "engine.reply" as "command failed" over the error, logs
// any other as "command refused"; either way answers the error's JSON text.
std::string refuse(const engine::EngineError& error);

}  // namespace kestrova_app::commands
