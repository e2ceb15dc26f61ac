/*
 * Carries out the page's commands on the agent's state, the monitor and the system hooks. Each
 * handler changes the state under its lock, releases it, and only then calls emit(), which takes
 * the same lock. Slower service work is queued for the worker, and handlers that return a view
 * build it afresh at the end.
 */
#include "kestrova_app/agent/commands.hpp"

#include "kestrova_app/agent/agent.hpp"
#include "kestrova_app/agent/view.hpp"
#include "kestrova_app/monitor/state.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/login/login.hpp"

namespace kestrova_app::agent {

namespace json = kestrova_core::json;

namespace {

// The limit counts kept characters, not those read. With a limit of 5 and the language filter,
// "en_US-x" loses the underscore and stops as "enUS-".
template <class Keep>
std::string keep_up_to(std::string_view text, std::size_t limit, Keep keep) {
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) break;
    if (keep(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

}  // namespace

std::string sanitize_language(std::string_view text, std::size_t limit) {
  return keep_up_to(text, limit, [](unsigned char c) {
    return c == '-' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

std::string sanitize_time_zone(std::string_view text, std::size_t limit) {
  // Keeps visible ASCII, so "Europe/Paris" passes whole, while spaces, control characters and
  // every byte of a multi-byte UTF-8 character are dropped.
  return keep_up_to(text, limit, [](unsigned char c) { return c >= 33 && c <= 126; });
}

json::Value agent_consent() {
  AgentState& s = state();
  {
    std::lock_guard guard(s.lock);
    s.saved.consent_seen = true;
    save(s.saved);
  }
  emit();
  return view();
}

json::Value agent_posture(std::string_view action) {
  if (action == "calibrate") monitor::send_command(monitor::Msg::Calibrate);
  else if (action == "allow") monitor::send_command(monitor::Msg::Allow);
  // An unknown action sends no command and still gets the current view.
  return view();
}

void agent_visible(bool visible) {
  AgentState& s = state();
  // Set outside the lock, since the monitor's host reads this flag without it.
  s.page_visible.store(visible);
  if (!visible) return;
  const std::optional<bool> permission = s.system.notifications ? s.system.notifications() : std::nullopt;
  // Read before the lock: asking the launch-agent manager may start a system command.
  const bool login = s.system.login_enabled && s.system.login_enabled();
  {
    std::lock_guard guard(s.lock);
    s.notifications = permission;
    s.login = login;
  }
  // Not forced, so showing the page repeatedly cannot refresh more often than the spacing in
  // refresh() allows.
  if (service().paired()) queue(Refresh{false});
  emit();
}

void connect_hello(std::string_view language, std::string_view time_zone) {
  // Called only for its check: it panics when the agent has not been started.
  state();
  std::string lang = sanitize_language(language, kLanguageLimit);
  // Text with no permitted character ends up empty and gets the default language.
  if (lang.empty()) lang = kDefaultLanguage;
  service().set_locale(std::move(lang), sanitize_time_zone(time_zone, kTimeZoneLimit));
  queue(UserUpdate{});
  emit();
}

ViewOrError agent_login_item(bool on) {
  AgentState& s = state();
  kestrova_core::Result<void> switched;
  if (s.system.login_set) switched = s.system.login_set(on);
  // Read back instead of assuming the switch worked, so after a failure the view still shows the
  // actual setting.
  const bool now_on = s.system.login_enabled && s.system.login_enabled();
  {
    std::lock_guard guard(s.lock);
    s.login = now_on;
  }
  // Sent before the error is returned, so a failed switch also updates the tray and the page.
  emit();
  if (!switched) {
    const kestrova_core::Error& error = switched.error();
    KLOG_WARN(kTarget, "launch at login failed", {"on", on}, {"error", error.to_string()});
    const bool no_manager = error.root_as<kestrova_core::login::ManagerUnavailable>() != nullptr;
    return std::unexpected(engine::EngineError(0, std::string(no_manager ? kLoginManagerMissing : kLoginFailed),
                                               error.to_string(), "", 0));
  }
  return view();
}

}  // namespace kestrova_app::agent
