// Which telemetry lines may be queued.
//
// Every line the outbox stores is a JSON object with a text `type`. Lines of the types
// "posture" and "volume" must carry their measured members within plausible bounds; lines of
// any other type are accepted as they are. Members the rule does not name are never looked at.
#pragma once

#include <string_view>

#include "kestrova_core/json.hpp"

namespace kestrova_core::listen {

// Bounds of the members the rule tests (inclusive, from 0).
inline constexpr double kMaxPostureSeconds = 3600;
inline constexpr double kMaxScore = 100;
inline constexpr double kMaxDecibels = 150;
inline constexpr double kMaxVolume = 1;
inline constexpr double kMaxVolumeSeconds = 300;

// Whether `event` may be queued: an object whose `type` is a text; a "posture" line needs a
// text `state` and a `durationSec` from 0 to 3600, and a `score`, when it is a number, from 0
// to 100; a "volume" line needs a text `route` and a `dbEst` from 0 to 150, and its optional
// `dbLow`, `dbHigh` (0 to 150), `volume` (0 to 1) and `durationSec` (0 to 300) must be in
// range when they are numbers.
bool accepted(const json::Value& event);

// The test of one optional numeric member: passes when it is absent, null or not a number,
// and otherwise when it lies from 0 to `max`.
bool number_field(const json::Value& event, std::string_view key, double max);

}  // namespace kestrova_core::listen
