// The monitor's record kept in monitor.json.
//
// Lives in the monitor state under the saved-state lock (monitor/state.hpp); read once at
// start and written whole after every change by `monitor::save`.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kestrova_core/json.hpp"
#include "kestrova_core/listen/dose.hpp"
#include "kestrova_core/listen/estimator.hpp"
#include "kestrova_core/posture/math.hpp"
#include "kestrova_core/posture/nudges.hpp"

namespace kestrova_app::monitor {

struct Saved {
  kestrova_core::listen::Curves curves;  // level estimators by headphone model
  kestrova_core::listen::Dose dose;      // weekly sound dose
  kestrova_core::posture::Nudges nudges;  // posture reminders sent
  // Reference frames by frame key (the output's uid, or its name without one).
  std::map<std::string, kestrova_core::posture::math::GravityFrame> frames;
  // A finished calibration still to be uploaded: {airpods, date, upright}.
  std::optional<kestrova_core::json::Value> frame_pending;
};

// The file form: {"curves","dose","nudges","frames","framePending"} in that order, frames by
// key in byte order, framePending null when there is none.
kestrova_core::json::Value to_json(const Saved& saved);

}  // namespace kestrova_app::monitor
