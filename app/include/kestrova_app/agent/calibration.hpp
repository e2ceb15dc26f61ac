// The jobs that exchange headphone calibrations with the service: the level offset of a model
// (`prior`), the stored posture calibrations (`calibration_list`) and the upload of a finished
// one (`save_calibration`). They run on the agent thread.
#pragma once

#include <string_view>

#include "kestrova_core/json.hpp"

namespace kestrova_app::agent {

// A seeded level offset is kept within ±20 dB.
inline constexpr double kPriorLimitDb = 20.0;

void prior(std::string_view model);
void calibration_list(std::string_view frame_key, std::string_view pair_key);
void save_calibration();

// Whether a calibration list entry is for the headphones with pairing key `wanted`.
bool match_airpods_key(const kestrova_core::json::Value& entry, std::string_view wanted);

}  // namespace kestrova_app::agent
