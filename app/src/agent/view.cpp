/*
 * Turns the agent's current state into one JSON object that names the setup phase and describes
 * the user, the sound output, the loudness level and the weekly dose. view() gathers the inputs
 * from the service, the monitor, the clock and the locked agent state into a ViewInputs, and
 * build_view() derives the object from that copy alone, so it needs no lock. Values that are
 * unknown or do not apply come out as null instead of a made-up default. acceptance() and adult()
 * hold the two decisions that depend on the member record.
 */
#include "kestrova_app/agent/view.hpp"

#include <cmath>

#include "kestrova_app/agent/agent.hpp"
#include "kestrova_core/time.hpp"
#include "record.hpp"

namespace kestrova_app::agent {

namespace json = kestrova_core::json;
using kestrova_core::listen::Route;

namespace {

// The type check has to come first, because get_ref may only ask for a string when the value holds
// one. A null or a number compares as unequal.
bool text_is(const json::Value& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// JSON has no form for NaN or infinity, so those become null.
json::Value finite_or_null(double value) {
  return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
}

// Halves away from zero; adding 0.0 turns -0.0 into 0.0.
json::Value whole_db(double value) { return finite_or_null(std::round(value) + 0.0); }

json::Value tri_state(const std::optional<bool>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// "YYYY-MM-DD" with a month and a day that exist; the three numbers.
struct CalendarDate {
  int year = 0, month = 0, day = 0;
};

std::optional<CalendarDate> calendar_date(std::string_view text) {
  // The length is checked before the separators are read, which keeps every index below in range.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int n = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      // Digits are tested by hand, so signs and spaces are refused: "2024-+1-05" gives no date.
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  // The month must be known to lie in 1 to 12 before it indexes kDays.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when 400 divides them: 2000 has a 29 February, 1900 does
  // not.
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const int last = *month == 2 && leap ? 29 : kDays[*month - 1];
  if (*day > last) return std::nullopt;
  return CalendarDate{*year, *month, *day};
}

// The watchers' display names: each text of the list as it is, and the `displayName` text of
// each record in it ({id, displayName, relation}, as a service may send them); anything
// else is left out. Null when the member record holds no list.
json::Value watcher_names(const json::Value& watchers) {
  // An empty list still gives an empty array, so null keeps its own meaning.
  if (!watchers.is_array()) return nullptr;
  json::Value names = json::Value::array();
  for (const auto& watcher : watchers) {
    const json::Value name = watcher.is_object() ? member_of(watcher, "displayName") : watcher;
    if (name.is_string()) names.push_back(name);
  }
  return names;
}

}  // namespace

// An explicit boolean in the record decides first: required = true means not yet accepted. Without
// one, a record outside the managed role counts as accepted, a managed ADULT is undecided
// (nullopt), and other managed members count as accepted.
std::optional<bool> acceptance(const json::Value& record) {
  const json::Value required = member_of(member_of(record, "acceptance"), "required");
  if (required.is_boolean()) return !required.get<bool>();
  if (!text_is(member_of(record, "role"), kManagedRole)) return true;
  if (text_is(member_of(record, "memberKind"), "ADULT")) return std::nullopt;
  return true;
}

// The role gives the first answer, and a valid birth date overrides it. If either date fails to
// parse, the answer from the role stands.
bool adult(const json::Value& record, std::string_view today) {
  bool is_adult = !text_is(member_of(record, "role"), kManagedRole);
  const json::Value birth = member_of(record, "birthDate");
  if (birth.is_string()) {
    auto born = calendar_date(birth.get_ref<const std::string&>());
    auto now = calendar_date(today);
    if (born && now) {
      int age = now->year - born->year;
      // Takes a year off until the birthday is reached: born 2008-05-10, on 2026-05-09 the
      // difference of 18 becomes 17, and on 2026-05-10 it stays 18. Someone born on 29 February
      // gains the year on 1 March in a common year.
      if (std::pair(now->month, now->day) < std::pair(born->month, born->day)) --age;
      is_adult = age >= kAdultAge;
    }
  }
  return is_adult;
}

json::Value build_view(const ViewInputs& in) {
  const double limit = in.saved.instant_db.value_or(kDefaultLimitDb);
  const auto& heard = in.live.heard;
  const bool listening = heard.headphones() && heard.running && !heard.muted && heard.volume > kSilentVolume;

  json::Value level(nullptr);
  // An estimate may be present while nothing is being heard, so the level stays null unless
  // listening holds too.
  if (listening && in.live.level) {
    const auto& estimate = *in.live.level;
    level = json::Value::object();
    level["db"] = whole_db(estimate.db);
    level["low"] = whole_db(estimate.low);
    level["high"] = whole_db(estimate.high);
    // Compares the unrounded estimate. With a limit of 85, an estimate of 84.6 is shown as 85 but
    // is not "loud".
    level["level"] = estimate.db >= limit                    ? "loud"
                     : estimate.db >= limit - kCautionBandDb ? "caution"
                                                             : "safe";
  }

  json::Value output(nullptr);
  if (in.live.active) {
    output = json::Value::object();
    output["route"] = heard.route ? json::Value(std::string(kestrova_core::listen::route_text(heard.route)))
                                  : json::Value(nullptr);
    output["name"] = heard.name ? json::Value(*heard.name) : json::Value(nullptr);
    output["model"] = heard.model ? json::Value(*heard.model) : json::Value(nullptr);
    output["headphones"] = heard.headphones();
    output["running"] = heard.running;
    output["listening"] = listening;
  }

  json::Value dose_pct(nullptr);
  // No recorded hours gives null, which a reader can tell apart from a dose of 0 percent.
  if (!in.dose.hours.empty()) {
    const double budget = adult(in.user, in.today) ? kAdultBudget : kChildBudget;
    dose_pct = finite_or_null(in.dose.week_percent(in.now_unix, budget));
  }

  std::string phase = "pairing";
  if (in.paired) {
    // An undecided acceptance (nullopt) differs from true as well, so a managed adult without an
    // explicit answer stays in "acceptance". Consent is looked at only after that step.
    if (acceptance(in.user) != std::optional<bool>(true)) phase = "acceptance";
    else phase = in.saved.consent_seen ? "main" : "consent";
  }

  json::Value user(nullptr);
  if (!in.user.is_null()) {
    user = json::Value::object();
    user["displayName"] = member_of(in.user, "displayName");
    user["memberKind"] = member_of(in.user, "memberKind");
    user["role"] = member_of(in.user, "role");
    user["own"] = text_is(member_of(in.user, "sessionScope"), "device");
    user["watchers"] = watcher_names(member_of(member_of(in.user, "acceptance"), "watchers"));
  }

  json::Value view = json::Value::object();
  view["paired"] = in.paired;
  view["phase"] = phase;
  view["removed"] = in.removed;
  view["user"] = std::move(user);
  view["online"] = tri_state(in.live.online);
  view["socket"] = in.socket;
  view["error"] = in.error ? *in.error : json::Value(nullptr);
  view["update"] = in.update;
  view["holder"] = in.holder;
  view["login"] = in.login;
  view["notifications"] = tri_state(in.notifications);
  view["instantDb"] = finite_or_null(limit);
  view["output"] = std::move(output);
  view["level"] = std::move(level);
  view["summary"] = in.summary;
  view["localWeekDosePct"] = std::move(dose_pct);
  view["posture"] = in.live.posture;
  view["platform"] = "MACOS";
  return json::sorted(view);
}

json::Value view() {
  ViewInputs in;
  in.user = service().user();
  AgentState& s = state();
  in.live = monitor::snapshot();
  const kestrova_core::TimeStamp now = s.clocks.wall();
  in.now_unix = now.seconds;
  // The date comes from the same clock reading as now_unix, so the age and the dose week cannot
  // fall on different sides of midnight.
  in.today = kestrova_core::date(kestrova_core::zone(""), now);
  {
    // These fields are copied under one lock so that they belong together. The user record and the
    // monitor snapshot were read before it and can be slightly older. The lock is still held
    // during paired() and with_saved(), so neither may wait for something that needs s.lock.
    std::lock_guard guard(s.lock);
    in.saved = s.saved;
    in.removed = s.removed;
    in.socket = s.socket;
    in.login = s.login;
    in.notifications = s.notifications;
    in.summary = s.summary;
    in.update = s.update;
    in.holder = s.holder;
    in.error = s.error;
    in.paired = service().paired();
    monitor::with_saved([&](monitor::Saved& saved) { in.dose = saved.dose; });
  }
  return build_view(in);
}

// Carries no state, just a fixed payload. The result of emit is dropped, so callers do not learn
// whether it was delivered.
void notify() {
  AgentState& s = state();
  (void)s.app.emit("notify", json::Value{{"kind", "nudge"}});
}

}  // namespace kestrova_app::agent
