// Listening level estimates per headphone model.
//
// The program cannot measure the sound that reaches the ears; it estimates it. An `Estimator`
// reads the output volume on a fixed loudness curve, shifted to the model's level at full
// volume, and adds an offset in dB that the service may supply for the model. `Curves` keeps
// the estimator in use and parks the estimators of other models, so that switching headphones
// back restores their offsets.
//
//   if (curves.select(heard.model)) save();
//   if (curves.current) level = curves.current->estimate(heard.volume);
//
// Both records are persisted: `to_json` writes the members in declaration order; `from_json`
// reads that form or the positional array form, skips unknown members and refuses bad ones.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_core::listen {

// The level at each volume step of 1/16, in dB relative to full volume.
using LevelCurve = std::array<double, 17>;
constexpr LevelCurve kLevelCurve = {-66, -48,   -42, -37,   -33, -29.5, -26,  -23, -20,
                                    -17.5, -15, -12.5, -10, -7.5, -5,   -2.5, 0};
// Volume steps between silence and full volume.
constexpr int kVolumeSteps = 16;
// The uncertainty of an estimated level, in dB either side.
constexpr double kLevelBandDb = 6.0;

// A copy of `curve` with `shift` added to every point.
LevelCurve offset_curve(const LevelCurve& curve, double shift);

// The level in dB at full volume for a model name: 98 for names containing "max", else 96 for
// "pro", else 94 for "airpods" (in any case), else 95; 95 without a model.
double full_volume_level(const std::optional<std::string>& model);

// The curve step of a volume: round(clamp(volume, 0, 1) × 16), halves away from zero. A volume
// that is not a number is step 0.
int volume_step(double volume);

struct Estimator {
  std::optional<std::string> model;  // the headphone model; none for headphones without one
  double offset = 0;                 // dB added to the model curve
  bool seeded = false;               // the offset came from the service

  // The estimated level in dB at a volume (0…1); the band is ±kLevelBandDb around it.
  double estimate(double volume) const;

  // {"model": text or null, "offset": number, "seeded": bool}.
  json::Value to_json() const;
  // Reads the object form (`model` missing or null: none; `offset` required; `seeded` false
  // when missing) or the array [model, offset] / [model, offset, seeded].
  static Result<Estimator> from_json(const json::Value& value);

  friend bool operator==(const Estimator&, const Estimator&) = default;
};

struct Curves {
  std::optional<Estimator> current;          // without it no level is estimated
  std::map<std::string, Estimator> parked;  // by model name

  // Makes the estimator of `model` current, parking the one it replaces when that has a model
  // (an estimator without a model is discarded) and restoring a parked one when there is one.
  // True when `current` changed.
  bool select(const std::optional<std::string>& model);

  // {"current": estimator or null, "parked": {model: estimator, …}}, model names in byte order.
  json::Value to_json() const;
  // Reads the object form (`current` missing or null: none; `parked` empty when missing) or the
  // array [], [current] or [current, parked].
  static Result<Curves> from_json(const json::Value& value);

  friend bool operator==(const Curves&, const Curves&) = default;
};

}  // namespace kestrova_core::listen
