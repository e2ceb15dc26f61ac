// The agent view: the one JSON object through which the page sees the native side.
//
// `view` builds it afresh from the agent state, the engine's session and the monitor's live
// and saved state; `build_view` is the same rule over inputs already gathered. `emit`
// (agent.hpp) publishes it. `acceptance` decides from the member record whether the member
// still has to accept that the family may see the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kestrova_app/agent/saved.hpp"
#include "kestrova_app/monitor/state.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/listen/dose.hpp"

namespace kestrova_app::agent {

// The level limit in dB while the service has given none.
inline constexpr double kDefaultLimitDb = 80.0;
// The "caution" band below the limit, in dB.
inline constexpr double kCautionBandDb = 5.0;
// Volumes at or below this count as silent.
inline constexpr double kSilentVolume = 0.001;
// Weekly dose budgets, in Pa²·h.
inline constexpr double kAdultBudget = 1.6;
inline constexpr double kChildBudget = 0.51;
inline constexpr int kAdultAge = 18;
// The role of a member managed by the family account.
inline constexpr std::string_view kManagedRole = "SLAVE";

// Everything the view is built from.
struct ViewInputs {
  kestrova_core::json::Value user;  // the member record, or null
  bool paired = false;
  monitor::LiveState live;
  Saved saved;
  bool removed = false;
  bool socket = false;
  bool login = false;
  std::optional<bool> notifications;
  kestrova_core::json::Value summary;
  kestrova_core::json::Value update;
  kestrova_core::json::Value holder;
  std::optional<kestrova_core::json::Value> error;
  kestrova_core::listen::Dose dose;
  std::int64_t now_unix = 0;  // the current wall time, for the dose
  std::string today;          // the local date YYYY-MM-DD, for the age rule
};

// The view of the inputs; keys (at every depth) in byte order.
kestrova_core::json::Value build_view(const ViewInputs& inputs);

// The current view. Stops the process when the engine, agent or monitor state is missing.
kestrova_core::json::Value view();

// true: nothing to accept; false: acceptance required; nullopt: undecided (a managed adult
// without an explicit flag).
std::optional<bool> acceptance(const kestrova_core::json::Value& record);

// Whether the member counts as an adult today ("YYYY-MM-DD"): by `birthDate` when it is a
// calendar date, else by `role`.
bool adult(const kestrova_core::json::Value& record, std::string_view today);

// Sends the posture reminder event "notify" {"kind":"nudge"}.
void notify();

}  // namespace kestrova_app::agent
