// The "volume" telemetry line: one closed listening window, as the outbox queues it.
//
//   outbox.append(listen::volume_sample(iso(now), window.heard, level, seconds));
#pragma once

#include <string_view>

#include "kestrova_core/json.hpp"
#include "kestrova_core/listen/estimator.hpp"
#include "kestrova_core/listen/route.hpp"

namespace kestrova_core::listen {

// The line {"airpodsModel"?, "dbEst", "dbHigh", "dbLow", "durationSec", "route", "source",
// "ts", "type", "volume"}, keys in byte order: levels and the duration rounded to 0.1, the
// volume to 0.001, halves away from zero; a value that is not finite is null.
json::Value volume_sample(std::string_view ts, const Heard& heard, double level, double duration);

// `value` rounded to the nearest multiple of 1 / `scale`, halves away from zero; null when the
// value is not finite.
json::Value rounded(double value, double scale);

}  // namespace kestrova_core::listen
