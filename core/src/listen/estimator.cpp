/*
 * Estimates how loud headphones play from the volume setting and the model name. An Estimator
 * raises a shared curve to the model's full-volume level, picks the point for the volume step and
 * adds its own offset. Curves holds the estimator in use and parks those of other named models, so
 * that switching back to a model restores its offset. Both are saved as JSON objects and can also
 * be read from arrays in the order of the name lists.
 */
#include "kestrova_core/listen/estimator.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "kestrova_core/listen/route.hpp"

namespace kestrova_core::listen {
namespace {

constexpr double kMaxFullVolumeDb = 98;
constexpr double kProFullVolumeDb = 96;
constexpr double kAirPodsFullVolumeDb = 94;
constexpr double kOtherFullVolumeDb = 95;

constexpr std::string_view kEstimatorMembers[] = {"model", "offset", "seeded"};
// Applies to the array form only: an array of model and offset is enough, and `seeded` is then
// false.
constexpr std::size_t kEstimatorRequired = 2;
constexpr std::string_view kCurvesMembers[] = {"current", "parked"};

}  // namespace

LevelCurve offset_curve(const LevelCurve& curve, double shift) {
  LevelCurve shifted = curve;
  for (double& point : shifted) point += shift;
  return shifted;
}

// The first match wins, so the order matters: "AirPods Max" gets 98 and "AirPods Pro" 96, though
// both also contain "airpods", which alone gives 94.
double full_volume_level(const std::optional<std::string>& model) {
  if (!model) return kOtherFullVolumeDb;
  const std::string name = lower(*model);
  if (contains("max", name)) return kMaxFullVolumeDb;
  if (contains("pro", name)) return kProFullVolumeDb;
  if (contains("airpods", name)) return kAirPodsFullVolumeDb;
  return kOtherFullVolumeDb;
}

int volume_step(double volume) {
  // NaN would pass through the clamp, and converting it to an int is undefined.
  if (std::isnan(volume)) return 0;
  // The step is within 0 and kVolumeSteps, both included, so a curve indexed by it needs
  // kVolumeSteps + 1 points.
  return static_cast<int>(std::round(std::clamp(volume, 0.0, 1.0) * kVolumeSteps));
}

double Estimator::estimate(double volume) const {
  const LevelCurve curve = offset_curve(kLevelCurve, full_volume_level(model));
  return curve[std::size_t(volume_step(volume))] + offset;
}

json::Value Estimator::to_json() const {
  json::Value value = json::Value::object();
  // A null model reads back as no model, because json::member treats null like a missing member.
  value["model"] = model ? json::Value(*model) : json::Value(nullptr);
  value["offset"] = offset;
  value["seeded"] = seeded;
  return value;
}

// Only `offset` must be present. Without a model the estimator is one for unnamed headphones, and
// a missing `seeded` means false. A member of the wrong type fails the read.
Result<Estimator> Estimator::from_json(const json::Value& value) {
  auto members = json::record_members(value, kEstimatorMembers, kEstimatorRequired);
  if (!members) return fail(std::move(members).error(), "reading an estimator");
  auto model = json::member<std::string>(*members, "model");
  if (!model) return fail(std::move(model).error(), "reading an estimator");
  auto offset = json::required<double>(*members, "offset");
  if (!offset) return fail(std::move(offset).error(), "reading an estimator");
  auto seeded = json::member<bool>(*members, "seeded");
  if (!seeded) return fail(std::move(seeded).error(), "reading an estimator");
  return Estimator{std::move(*model), *offset, seeded->value_or(false)};
}

// Makes the estimator for `model` current and tells whether that changed anything. The first call
// returns true even for no model, since it creates the estimator.
bool Curves::select(const std::optional<std::string>& model) {
  if (current && current->model == model) return false;
  // Must run before the reset below, or the outgoing offset is lost. An estimator without a model
  // has no name to be parked under and is dropped.
  if (current && current->model) parked.insert_or_assign(*current->model, std::move(*current));
  current.reset();
  if (model) {
    if (auto found = parked.find(*model); found != parked.end()) {
      // Taken out of `parked` while in use, so no stale copy stays behind; the next switch parks
      // it again with its latest values.
      current = std::move(found->second);
      parked.erase(found);
    } else {
      // A model met for the first time starts with offset 0 and unseeded.
      current = Estimator{model, 0, false};
    }
  } else {
    current = Estimator{};
  }
  return true;
}

json::Value Curves::to_json() const {
  json::Value value = json::Value::object();
  value["current"] = current ? current->to_json() : json::Value(nullptr);
  json::Value by_model = json::Value::object();
  for (const auto& [name, estimator] : parked) by_model[name] = estimator.to_json();
  value["parked"] = std::move(by_model);
  return value;
}

Result<Curves> Curves::from_json(const json::Value& value) {
  // With nothing required, an empty object or array reads as curves with no current estimator and
  // none parked.
  auto members = json::record_members(value, kCurvesMembers, 0);
  if (!members) return fail(std::move(members).error(), "reading the level curves");
  Curves curves;
  auto current = json::member<json::Value>(*members, "current");
  if (!current) return fail(std::move(current).error(), "reading the level curves");
  if (*current) {
    auto estimator = Estimator::from_json(**current);
    if (!estimator) return fail(std::move(estimator).error(), "reading the level curves");
    curves.current = std::move(*estimator);
  }
  auto parked = json::member<json::Value>(*members, "parked");
  if (!parked) return fail(std::move(parked).error(), "reading the level curves");
  if (*parked) {
    if (!(*parked)->is_object())
      return fail(Error("member \"parked\": expected an object"), "reading the level curves");
    for (const auto& [name, item] : (*parked)->items()) {
      auto estimator = Estimator::from_json(item);
      if (!estimator)
        return fail(std::move(estimator).error(), "reading the parked estimator \"" + name + "\"");
      // If a name is repeated, its last estimator stays.
      curves.parked.insert_or_assign(name, std::move(*estimator));
    }
  }
  return curves;
}

}  // namespace kestrova_core::listen
