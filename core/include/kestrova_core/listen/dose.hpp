// Listening windows and the weekly sound dose.
//
// The monitor adds its level estimate to a `Window` on every listening pass; when it closes
// the window, the window's level and duration go into the `Dose`: the sound exposure of each
// clock hour of the last week, in pascal-squared hours. `week_percent` tells how much of a
// weekly exposure budget the last seven days used.
//
//   window.add(heard, level, seconds);
//   dose.add(now_unix, window.level(), window.seconds);
//   double used = dose.week_percent(now_unix, budget);
#pragma once

#include <cstdint>
#include <map>

#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/listen/route.hpp"

namespace kestrova_core::listen {

// Reference sound pressure, in pascals.
constexpr double kReferencePressure = 2e-5;
constexpr std::int64_t kWeekSeconds = 604'800;
constexpr std::int64_t kHourSeconds = 3'600;

// Listening accumulated since the window opened.
struct Window {
  Heard heard;          // the output of the latest sample
  double seconds = 0;   // summed duration
  double energy = 0;    // summed 10^(level/10) × duration

  // Takes the sample's output and adds its level for its duration.
  void add(const Heard& sample, double level, double duration);
  // The energy-averaged level in dB: 10 × log10(energy / seconds).
  double level() const;
};

struct Dose {
  // Exposure in pascal-squared hours by hour start (Unix seconds, a multiple of 3600).
  std::map<std::int64_t, double> hours;

  // Adds `duration` seconds at `level` dB to the hour that holds `time` (Unix seconds; the
  // hour start is time / 3600 truncated toward zero, times 3600), then drops every hour that
  // starts more than a week before `time`. An exposure that is not a finite number is not
  // added, so one bad value cannot spoil the week.
  void add(std::int64_t time, double level, double duration);

  // The exposure of the hours that start at `now` − one week or later, as a percentage of
  // `budget` (pascal-squared hours); 0 when there is no such hour.
  double week_percent(std::int64_t now, double budget) const;

  // {"hours": {"<hour start>": exposure, …}}, hour starts as decimal texts in ascending
  // numeric order (never pass this through json::sorted, which would order them as texts).
  json::Value to_json() const;
  // Reads the object form (`hours` required, each key the decimal text of a signed 64-bit
  // integer, each value a number) or the array [hours]. Two keys naming the same hour fail.
  static Result<Dose> from_json(const json::Value& value);

  friend bool operator==(const Dose&, const Dose&) = default;
};

}  // namespace kestrova_core::listen
