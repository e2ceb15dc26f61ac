/*
 * Fetches the version notice, the user's history summary and the rules' limit, and stores them in
 * the agent's state. Calls run without the state's lock, which is taken again to store each
 * answer. check_version() publishes a change itself, while refresh() leaves that to its caller.
 * Both block until the service answers.
 */
#include "kestrova_app/agent/refresh.hpp"

#include <cmath>

#include "kestrova_app/agent/agent.hpp"

namespace kestrova_app::agent {

namespace json = kestrova_core::json;

namespace {

constexpr std::string_view kVersionPath = "/app/public/1.0/version";
constexpr std::string_view kSummaryPath = "/history/public/1.0/summary";
constexpr std::string_view kRulesPath = "/rules/public/1.0/detail";

}  // namespace

// A failed call normally leaves the old notice in place. When forced, the failure itself yields a
// notice with "update" set to "force", so the upgrade shows even without an answer.
void check_version(bool forced) {
  auto reply = service().request(kVersionPath, json::Value::object());
  json::Value notice;
  if (reply) notice = std::move(*reply);
  else if (forced) notice = json::Value{{"update", "force"}};
  else return;
  AgentState& s = state();
  bool changed = false;
  {
    std::lock_guard guard(s.lock);
    // Compared before the move below empties the local notice.
    changed = !json::strict_equal(s.update, notice);
    s.update = std::move(notice);
  }
  if (changed) emit();
}

// Needs a user record with a text id and does nothing without one.
void refresh(bool force) {
  AgentState& s = state();
  const json::Value record = service().user();
  const auto id = record.is_object() ? record.find("id") : record.end();
  if (!record.is_object() || id == record.end() || !id->is_string()) return;
  std::uint64_t session = 0;
  {
    std::lock_guard guard(s.lock);
    const double now = s.clocks.uptime();
    // Whole seconds: a refresh 59.9 s after the last one is still too soon.
    if (!force && s.last_refresh && std::floor(now - *s.last_refresh) < kRefreshSpacingSeconds) return;
    // Stamped before the calls, so a refresh that fails also counts towards the spacing; a forced
    // one moves the stamp too.
    s.last_refresh = now;
    session = s.generation;
  }
  const json::Value body{{"userId", *id}};
  if (auto summary = service().call(kSummaryPath, body)) {
    std::lock_guard guard(s.lock);
    // A summary that arrives after the session changed belongs to the earlier user and is dropped.
    if (s.generation == session) s.summary = std::move(*summary);
  } else {
    (void)handle_engine_error(std::move(summary).error());
  }
  const auto scope = record.find("sessionScope");
  // Device sessions get the summary but never ask for the rules.
  if (scope != record.end() && *scope == json::Value("device")) return;
  auto rules = service().call(kRulesPath, body);
  if (!rules) {
    (void)handle_engine_error(std::move(rules).error());
    return;
  }
  const auto limit = rules->is_object() ? rules->find("instantDb") : rules->end();
  if (!rules->is_object() || limit == rules->end() || !limit->is_number()) return;
  const double value = limit->get<double>();
  std::lock_guard guard(s.lock);
  if (s.generation != session) return;  // the session ended meanwhile
  // NaN never equals itself; a non-finite limit cannot come from JSON text anyway.
  if (s.saved.instant_db && *s.saved.instant_db == value) return;
  // Reached only for a new value, so an unchanged limit does not rewrite the file.
  s.saved.instant_db = value;
  save(s.saved);
}

}  // namespace kestrova_app::agent
