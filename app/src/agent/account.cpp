#include "kestrova_app/agent/account.hpp"

#include "kestrova_app/agent/agent.hpp"
#include "kestrova_app/agent/refresh.hpp"
#include "kestrova_app/agent/view.hpp"
#include "kestrova_app/monitor/state.hpp"
#include "record.hpp"

namespace kestrova_app::agent {

namespace json = kestrova_core::json;
using engine::EngineError;

namespace {

constexpr std::string_view kHolderPath = "/device/public/1.0/holder";
constexpr std::string_view kLogoutPath = "/credential/public/1.0/logout";
constexpr std::string_view kAcceptCreatePath = "/member/public/1.0/acceptance/create";
constexpr std::string_view kAcceptDeletePath = "/member/public/1.0/acceptance/delete";
constexpr std::string_view kDetailPath = "/user/public/1.0/detail";
constexpr std::uint16_t kNotFound = 404;

// The keys of errors that mean the device or its session is no longer valid.
constexpr std::string_view kEndingKeys[] = {"device.revoked", "auth.refresh.invalid", "auth.session.ended"};
constexpr std::uint16_t kUnauthorized = 401;
constexpr std::uint16_t kUnavailable = 503;

EngineError local_error(std::string_view key) { return EngineError(0, std::string(key), "", "", 0); }

bool captcha_token_valid(std::string_view token) {
  if (token.empty() || token.size() > kMaxCaptchaToken) return false;
  for (unsigned char c : token)
    if (c < 33 || c > 126) return false;
  return true;
}

// Whether the error says that the device or its session is no longer valid.
bool ends_session(const EngineError& error) {
  if (error.status == kUnauthorized) return true;
  if (error.status == kUnavailable) return false;
  for (std::string_view key : kEndingKeys)
    if (error.key == key) return true;
  return false;
}

// The account that holds this device as the service has it: null when none does (404).
Reply fetch_holder() {
  auto reply = service().request(kHolderPath, json::Value::object());
  if (!reply && reply.error().status == kNotFound) return json::Value(nullptr);
  return reply;
}

}  // namespace

EngineError handle_engine_error(EngineError error) {
  const bool ends = ends_session(error);
  if (error.status != 0) {
    json::Value stored = error.to_value();
    AgentState& s = state();
    std::lock_guard guard(s.lock);
    // An ending error that arrives once the session is gone (the member's own unpair or
    // withdraw, which clear the error after forgetting the session) belongs to that session:
    // it is not kept for the view.
    if (!ends || service().paired()) s.error = std::move(stored);
  }
  // Ends the session only while the engine still holds one: an error that arrives after the
  // member unpaired here must not mark the computer as removed by the account.
  if (ends && service().paired()) ended();
  emit();
  return error;
}

void ended() {
  service().forget_session();
  // The open listening window and posture session are closed (and written) before the data
  // they would write to is emptied.
  monitor::stop_and_wait();
  monitor::with_outbox([](kestrova_core::outbox::Outbox& outbox) { outbox.clear(); });
  monitor::with_saved([](monitor::Saved& saved) {
    saved.dose = {};
    saved.nudges = {};
    saved.frames.clear();
    saved.frame_pending.reset();
  });
  (void)monitor::save();
  monitor::set_hints(std::nullopt);
  monitor::reset_live();
  AgentState& s = state();
  std::lock_guard guard(s.lock);
  s.saved = Saved{};
  s.summary = nullptr;
  s.error.reset();
  s.removed = true;
  s.last_refresh.reset();
  s.upload_times.clear();
  s.upload_retry_at.reset();
  s.upload_limited_until.reset();
  s.upload_failures = 0;
  ++s.generation;
  save(s.saved);
}

std::optional<std::string> pairing_code(std::string_view typed) {
  std::string code;
  for (char c : typed) {
    if (c == ' ' || c == '-') continue;
    code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (code.size() != kCodeLength) return std::nullopt;
  for (char c : code)
    if (kCodeAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  return code;
}

ViewOrError redeem_code(std::string_view code, std::string_view captcha_token) {
  AgentState& s = state();
  auto normalised = pairing_code(code);
  if (!normalised) return std::unexpected(local_error(kCodeInvalid));
  if (!captcha_token_valid(captcha_token)) return std::unexpected(local_error(kCaptchaInvalid));
  if (auto paired = service().pair(*normalised, captcha_token); !paired)
    return std::unexpected(std::move(paired).error());
  {
    std::lock_guard guard(s.lock);
    s.removed = false;
    s.holder = nullptr;
    s.error.reset();
    ++s.generation;
  }
  queue(Sync{});
  emit();
  return view();
}

json::Value sync_now() {
  AgentState& s = state();
  check_version(false);
  {
    std::lock_guard guard(s.lock);
    s.error.reset();
  }
  if (s.system.ensure_socket) s.system.ensure_socket();
  queue(Refresh{true});
  queue(Upload{true});
  return view();
}

ViewOrError create_acceptance() {
  state();
  const json::Value record = service().user();
  json::Value watchers = member_of(member_of(record, "acceptance"), "watchers");
  if (!watchers.is_array()) watchers = json::Value::array();
  auto created = service().call(kAcceptCreatePath, json::Value{{"watchers", watchers}});
  auto detail = service().call(kDetailPath, json::Value::object());
  if (!detail) return std::unexpected(std::move(detail).error());
  service().set_user(*detail);
  if (!created) return std::unexpected(std::move(created).error());
  monitor::with_outbox([](kestrova_core::outbox::Outbox& outbox) { outbox.clear(); });
  queue(Sync{});
  emit();
  return view();
}

ViewOrError read_holder() {
  AgentState& s = state();
  auto holder = fetch_holder();
  if (!holder) return std::unexpected(std::move(holder).error());
  {
    std::lock_guard guard(s.lock);
    s.holder = std::move(*holder);
  }
  emit();
  return view();
}

ViewOrError unpair_device() {
  AgentState& s = state();
  if (service().paired()) (void)service().call(kLogoutPath, json::Value::object());
  if (auto released = service().release(); !released) return std::unexpected(std::move(released).error());
  ended();
  // The release took this computer out of the account that held it, so the holder shown
  // until now is no longer true: it is read again. When that read fails the holder is
  // cleared, since the account it named holds this computer no more.
  auto holder = fetch_holder();
  {
    std::lock_guard guard(s.lock);
    s.removed = false;
    s.holder = holder ? std::move(*holder) : json::Value(nullptr);
  }
  emit();
  return view();
}

ViewOrError delete_acceptance() {
  state();
  if (auto deleted = service().call(kAcceptDeletePath, json::Value::object()); !deleted)
    return std::unexpected(std::move(deleted).error());
  ended();
  emit();
  return view();
}

}  // namespace kestrova_app::agent
