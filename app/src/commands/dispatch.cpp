/*
 * Answers named commands that arrive with JSON arguments. invoke_handler() checks the name,
 * decodes the arguments, calls the matching function from Bodies and settles the call through its
 * responder. Quick commands are answered on the calling thread, while pairing, the other
 * engine-backed agent commands and opening the captcha are handed to Spawn by start_task(), which
 * also answers when a task fails. Decoding failures become plain text rejections, and engine
 * errors from tasks pass through refuse(), which reports or logs them first.
 */
#include "kestrova_app/commands/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>

#include "kestrova_app/config/context.hpp"
#include "kestrova_app/diag/commands.hpp"
#include "kestrova_app/diag/report.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/panic.hpp"

namespace kestrova_app::commands {
namespace {

using kestrova_core::Result;
using kestrova_core::fail;

constexpr std::string_view kAgentTarget = "kestrova_app::agent";
constexpr std::string_view kSandboxVariable = "APP_SANDBOX_CONTAINER_ID";
constexpr std::string_view kPlatform = "macos";
constexpr std::uint16_t kServerFailure = 500;

// Each name here needs its own branch in invoke_handler. A listed name without a branch would
// return true there with nobody answering the call.
constexpr auto kNames = std::to_array<std::string_view>({
    "agent_accept", "agent_consent", "agent_holder", "agent_login_item", "agent_pair", "agent_posture",
    "agent_state", "agent_sync", "agent_unpair", "agent_visible", "agent_withdraw", "app_config",
    "captcha_close", "captcha_open", "captcha_place", "connect_hello", "diagnostics_log", "diagnostics_report",
    "diagnostics_set",
});
// known_command uses a binary search, which can miss names in an unsorted list, so a misplaced
// entry stops the build.
static_assert(std::ranges::is_sorted(kNames));

std::string invalid(std::string_view command, std::string_view name, std::string_view why) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// The reason repeats the command and the key inside the outer text: "invalid args `code` for
// command `agent_pair`: command agent_pair missing required key code".
std::string missing(std::string_view command, std::string_view name) {
  return invalid(command, name, "command " + std::string(command) + " missing required key " + std::string(name));
}

// The JSON kind of a value, as the rejection texts name it.
std::string kind_of(const Value& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean `" + value.dump() + "`";
  if (value.is_number()) return "number " + value.dump();
  // Dumped as JSON, so the text appears quoted and escaped within the message.
  if (value.is_string()) return "string " + kestrova_core::json::dump(value);
  if (value.is_array()) return "sequence";
  return "map";
}

// Returns a pointer into args, valid only while args lives unchanged. Arguments that are not an
// object count as having no members, so a required one is then reported as missing. A member that
// is present but null is still found, and the callers decide what null means.
const Value* find_member(const Value& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto at = args.find(std::string(name));
  return at == args.end() ? nullptr : &*at;
}

// Accepts a slot in two forms: an array of exactly four numbers in the order of kFields, or an
// object with those four names. Further members of an object are ignored, whereas a longer array
// is refused.
Result<Slot> decode_slot(std::string_view command, std::string_view name, const Value& value) {
  static constexpr std::array<std::string_view, 4> kFields = {"x", "y", "width", "height"};
  std::array<double, 4> numbers{};
  if (value.is_array()) {
    // The length is settled before any element is read, so [0, 10, 300] fails with "invalid length
    // 3" whatever its elements hold.
    if (value.size() < kFields.size())
      return fail(invalid(command, name,
                          "invalid length " + std::to_string(value.size()) + ", expected struct Slot with 4 elements"));
    if (value.size() > kFields.size())
      return fail(invalid(command, name,
                          "invalid length " + std::to_string(value.size()) + ", expected fewer elements in array"));
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (!value[i].is_number())
        return fail(invalid(command, name, "invalid type: " + kind_of(value[i]) + ", expected f64"));
      numbers[i] = value[i].get<double>();
    }
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      const Value* field = find_member(value, kFields[i]);
      // Fields are checked in the order of kFields, and the first problem is the one reported:
      // {"x": 1, "width": 3} gives "missing field `y`".
      if (!field) return fail(invalid(command, name, "missing field `" + std::string(kFields[i]) + "`"));
      if (!field->is_number())
        return fail(invalid(command, name, "invalid type: " + kind_of(*field) + ", expected f64"));
      numbers[i] = field->get<double>();
    }
  } else {
    return fail(invalid(command, name, "invalid type: " + kind_of(value) + ", expected struct Slot"));
  }
  // Relies on the order of kFields matching the order of the members of Slot, so change both
  // together.
  return Slot{numbers[0], numbers[1], numbers[2], numbers[3]};
}

// Runs a body that may panic or throw: a Panic has already been reported by the hook; any
// other exception is reported through the same hook here. False when it ended without a result.
bool run_guarded(const std::function<void()>& body) {
  // Filled inside the guard and read after it, so that an ordinary exception can be turned into a
  // panic once the body has unwound.
  std::string escaped;
  const bool finished = kestrova_core::guard_thread([&] {
    try {
      body();
    } catch (const std::exception& e) {
      escaped = e.what();
    } catch (const kestrova_core::Panic&) {
      // Passed on untouched so that guard_thread sees it. Without this clause the catch-all below
      // would swallow the panic and it would be reported a second time.
      throw;
    } catch (...) {
      escaped = "unknown exception";
    }
  });
  if (!finished) return false;
  if (escaped.empty()) return true;
  // Raises a panic only to reach the hook, inside a guard of its own so that it goes no further.
  // The guard's result does not matter, as the body has already failed.
  kestrova_core::guard_thread([&] { kestrova_core::panic("task ended by an exception: " + escaped); });
  return false;
}

// For a known command whose body is not set. This settles the call, so invoke_handler still
// returns true afterwards.
void unavailable(Invocation& call) {
  call.responder->reject(Value(call.command + " is not available in this build."));
}

// A task: moves the call off the main thread, decodes, runs the body and answers.
void start_task(Invocation& call, const Spawn& spawn, std::function<void(Invocation&)> task) {
  // Moves the call into shared ownership, so that both the job and the failure path below can
  // reach the responder. The caller's Invocation is moved from after this and must not be used
  // again.
  auto shared = std::make_shared<Invocation>(std::move(call));
  const bool started = spawn([shared, task = std::move(task)] {
    if (!run_guarded([&] { task(*shared); }) && shared->responder)
      shared->responder->reject(Value(failed_task_text(shared->command)));
  });
  // A job that did not start cannot answer, so the call is rejected here with the same text a
  // failed task gives.
  if (!started && shared->responder) shared->responder->reject(Value(failed_task_text(shared->command)));
}

// The six agent tasks: the body's view resolves the call; its engine error goes through the
// error rule and rejects it with the error's JSON text.
void answer_view(Invocation& call, const ViewOrError& result) {
  if (result) call.responder->resolve(*result);
  else call.responder->reject(Value(refuse(result.error())));
}

void agent_task(Invocation& call, const Spawn& spawn, const std::function<ViewOrError()>& body) {
  // Checked before the move in start_task, while the call still holds its responder.
  if (!body) return unavailable(call);
  // The lambda keeps its own copy of the body, so the job does not depend on the caller's Bodies
  // staying alive.
  start_task(call, spawn, [body](Invocation& task) { answer_view(task, body()); });
}

}  // namespace

bool known_command(std::string_view name) { return std::ranges::binary_search(kNames, name); }

std::string not_found_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string failed_task_text(std::string_view name) {
  return "command " + std::string(name) + " ended without an answer";
}

Value app_config(std::string_view engine_url) {
  Value reply = Value::object();
  // Tests only whether the variable exists, so an empty value counts too. macOS sets it for
  // sandboxed processes. The std::string supplies the terminating zero that getenv needs and a
  // string_view does not promise.
  reply["appStore"] = std::getenv(std::string(kSandboxVariable).c_str()) != nullptr;
  reply["build"] = config::kBuild;
  // A fixed value: the diagnostics_set command does not change what is returned here.
  reply["diagnostics"] = false;
  reply["engineUrl"] = engine_url;
  reply["platform"] = kPlatform;
  reply["version"] = config::kVersion;
  reply["websiteUrl"] = config::kWebsiteUrl;
  return reply;
}

// Absent and null are different failures: an absent key gives the "missing required key" text,
// while null gives "invalid type: null, expected a string".
Result<std::string> text_argument(std::string_view command, const Value& args, std::string_view name) {
  const Value* value = find_member(args, name);
  if (!value) return fail(missing(command, name));
  if (!value->is_string()) return fail(invalid(command, name, "invalid type: " + kind_of(*value) + ", expected a string"));
  return value->get<std::string>();
}

Result<bool> flag_argument(std::string_view command, const Value& args, std::string_view name) {
  const Value* value = find_member(args, name);
  if (!value) return fail(missing(command, name));
  if (!value->is_boolean())
    return fail(invalid(command, name, "invalid type: " + kind_of(*value) + ", expected a boolean"));
  return value->get<bool>();
}

// Absent and null both succeed with an empty optional. A value of another type is still an error,
// so 7 gives "invalid type: number 7, expected a string". Callers have to test the Result first
// and the optional inside it second.
Result<std::optional<std::string>> optional_text_argument(std::string_view command, const Value& args,
                                                          std::string_view name) {
  const Value* value = find_member(args, name);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(invalid(command, name, "invalid type: " + kind_of(*value) + ", expected a string"));
  return std::optional<std::string>(value->get<std::string>());
}

Result<Slot> slot_argument(std::string_view command, const Value& args, std::string_view name) {
  const Value* value = find_member(args, name);
  if (!value) return fail(missing(command, name));
  return decode_slot(command, name, *value);
}

// Follows the same rule as optional_text_argument: absent or null is a success without a slot,
// while a malformed slot is an error and is not treated as absent.
Result<std::optional<Slot>> optional_slot_argument(std::string_view command, const Value& args,
                                                   std::string_view name) {
  const Value* value = find_member(args, name);
  if (!value || value->is_null()) return std::optional<Slot>();
  auto slot = decode_slot(command, name, *value);
  if (!slot) return std::unexpected(std::move(slot).error());
  return std::optional<Slot>(*slot);
}

std::string refuse(const engine::EngineError& error) {
  // Server failures and the two listed keys are reported as errors, whatever status those keys
  // carry. Everything else is an expected refusal and gets an info line: a status of 500 is
  // reported, while 409 with another key is only logged.
  const bool report = error.status >= kServerFailure || error.key == engine::keys::kVaultUnavailable ||
                      error.key == engine::keys::kReply;
  if (report) {
    kestrova_core::Error chain = engine::as_error(error);
    chain.context("command failed");
    diag::report_error(chain, false, diag::kOriginShell);
  } else {
    KLOG_INFO(kAgentTarget, "command refused", {"status", error.status}, {"key", error.key});
  }
  // The caller gets the same JSON text on both paths, so reporting does not alter the answer.
  return error.to_json();
}

// False means the name is unknown and the call is untouched, so the caller still has to answer it.
// True means the call has been answered or now belongs to a task, which may answer later on
// another thread.
bool invoke_handler(Invocation& call, const Bodies& bodies, const Spawn& spawn) {
  // This view points into call.command, and the reference below into call.responder. start_task
  // moves both away, so a branch must not use either after calling it.
  const std::string_view name = call.command;
  if (!known_command(name)) return false;
  Responder& answer = *call.responder;
  // Rejects with the decoding failure and ends the call when a result is an error.
  const auto bad = [&](const kestrova_core::Error& error) { answer.reject(Value(error.message())); };

  if (name == "app_config") {
    answer.resolve(app_config(bodies.engine_url));
  } else if (name == "agent_state") {
    // The comma runs the rejection and then returns true, because the call is settled. The
    // branches below use the same form.
    if (!bodies.agent_state) return unavailable(call), true;
    answer.resolve(bodies.agent_state());
  } else if (name == "agent_pair") {
    if (!bodies.agent_pair) return unavailable(call), true;
    // Arguments are decoded inside the task, from its own copy of the call. The code is checked
    // before captchaToken, so when both are wrong only the code is reported.
    start_task(call, spawn, [body = bodies.agent_pair](Invocation& task) {
      auto code = text_argument(task.command, task.args, "code");
      if (!code) return task.responder->reject(Value(code.error().message()));
      auto token = text_argument(task.command, task.args, "captchaToken");
      if (!token) return task.responder->reject(Value(token.error().message()));
      answer_view(task, body(std::move(*code), std::move(*token)));
    });
  } else if (name == "agent_sync") {
    agent_task(call, spawn, bodies.agent_sync);
  } else if (name == "agent_holder") {
    agent_task(call, spawn, bodies.agent_holder);
  } else if (name == "agent_unpair") {
    agent_task(call, spawn, bodies.agent_unpair);
  } else if (name == "agent_accept") {
    agent_task(call, spawn, bodies.agent_accept);
  } else if (name == "agent_withdraw") {
    agent_task(call, spawn, bodies.agent_withdraw);
  } else if (name == "agent_consent") {
    if (!bodies.agent_consent) return unavailable(call), true;
    answer.resolve(bodies.agent_consent());
  } else if (name == "agent_posture") {
    auto action = text_argument(name, call.args, "action");
    // Here the arguments are checked before the body, so a malformed call gets the argument error
    // even when the command is unavailable. agent_pair and captcha_open do it the other way round.
    if (!action) return bad(action.error()), true;
    if (!bodies.agent_posture) return unavailable(call), true;
    answer.resolve(bodies.agent_posture(std::move(*action)));
  } else if (name == "agent_visible") {
    auto visible = flag_argument(name, call.args, "visible");
    if (!visible) return bad(visible.error()), true;
    if (!bodies.agent_visible) return unavailable(call), true;
    bodies.agent_visible(*visible);
    answer.resolve(nullptr);
  } else if (name == "agent_login_item") {
    auto on = flag_argument(name, call.args, "on");
    if (!on) return bad(on.error()), true;
    if (!bodies.agent_login_item) return unavailable(call), true;
    // The body has logged a failure already.
    auto switched = bodies.agent_login_item(*on);
    // Uses the error's JSON directly instead of refuse(), which would record the same failure
    // again.
    if (switched) answer.resolve(std::move(*switched));
    else answer.reject(Value(switched.error().to_json()));
  } else if (name == "connect_hello") {
    auto language = text_argument(name, call.args, "language");
    if (!language) return bad(language.error()), true;
    auto zone = text_argument(name, call.args, "timeZone");
    if (!zone) return bad(zone.error()), true;
    if (!bodies.connect_hello) return unavailable(call), true;
    bodies.connect_hello(std::move(*language), std::move(*zone));
    answer.resolve(nullptr);
  } else if (name == "captcha_open") {
    if (!bodies.captcha_open || !bodies.captcha_request) return unavailable(call), true;
    // Taken before the job is spawned, so tickets follow the order in which calls arrive and not
    // the order in which workers run. Two opens may get 4 and 5 even if the second worker runs
    // first. Captcha::open_now drops a ticket that is no longer the newest, so taking it inside
    // the task could let an older open win.
    const std::uint64_t ticket = bodies.captcha_request();
    start_task(call, spawn, [body = bodies.captcha_open, ticket](Invocation& task) {
      auto url = text_argument(task.command, task.args, "url");
      if (!url) return task.responder->reject(Value(url.error().message()));
      auto slot = optional_slot_argument(task.command, task.args, "slot");
      if (!slot) return task.responder->reject(Value(slot.error().message()));
      // The body returns an error text or nothing, and nothing means success, which resolves with
      // null.
      if (auto error = body(ticket, std::move(*url), *slot)) task.responder->reject(Value(*error));
      else task.responder->resolve(nullptr);
    });
  } else if (name == "captcha_place") {
    // Unlike in captcha_open, the slot is required here, so null is rejected as a wrong type.
    auto slot = slot_argument(name, call.args, "slot");
    if (!slot) return bad(slot.error()), true;
    auto visible = flag_argument(name, call.args, "visible");
    if (!visible) return bad(visible.error()), true;
    if (!bodies.captcha_place) return unavailable(call), true;
    bodies.captcha_place(*slot, *visible);
    answer.resolve(nullptr);
  } else if (name == "captcha_close") {
    if (!bodies.captcha_close) return unavailable(call), true;
    // Runs at once on the calling thread. Captcha::captcha_close also advances the generation, so
    // an open still waiting in a worker finds its ticket outdated and adds no window.
    bodies.captcha_close();
    answer.resolve(nullptr);
  } else if (name == "diagnostics_set") {
    auto enabled = flag_argument(name, call.args, "enabled");
    if (!enabled) return bad(enabled.error()), true;
    // The diagnostics commands call diag directly and have no entry in Bodies to test, so they
    // cannot answer "not available".
    diag::diagnostics_set(*enabled);
    answer.resolve(nullptr);
  } else if (name == "diagnostics_log") {
    auto level = text_argument(name, call.args, "level");
    if (!level) return bad(level.error()), true;
    auto message = text_argument(name, call.args, "message");
    if (!message) return bad(message.error()), true;
    diag::diagnostics_log(*level, *message);
    answer.resolve(nullptr);
  } else if (name == "diagnostics_report") {
    auto kind = text_argument(name, call.args, "kind");
    if (!kind) return bad(kind.error()), true;
    auto message = text_argument(name, call.args, "message");
    if (!message) return bad(message.error()), true;
    // The stack is the one argument here that may be absent or null. All four are decoded before
    // the report is made, so a bad critical flag means nothing is recorded.
    auto stack = optional_text_argument(name, call.args, "stack");
    if (!stack) return bad(stack.error()), true;
    auto critical = flag_argument(name, call.args, "critical");
    if (!critical) return bad(critical.error()), true;
    diag::diagnostics_report(*kind, *message, *stack, *critical);
    answer.resolve(nullptr);
  }
  return true;
}

}  // namespace kestrova_app::commands
