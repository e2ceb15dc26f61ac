/*
 * Keeps sound exposure in buckets of one hour and reports the past week as a percentage of a
 * budget. Window averages levels over a stretch of listening, and Dose turns a level and its
 * duration into exposure, adds it to the hour's bucket and drops old buckets. The buckets are
 * written to JSON under their start times and read back strictly: one bad hour fails the whole
 * dose.
 */
#include "kestrova_core/listen/dose.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace kestrova_core::listen {
namespace {

constexpr double kDecibelsPerBel = 10;
constexpr double kPressureDecibelsPerBel = 20;

constexpr std::string_view kDoseMembers[] = {"hours"};
constexpr std::size_t kDoseRequired = 1;

// The whole text must be the number: from_chars skips no spaces and takes no plus sign, and "12x"
// fails because parsing stops before the end.
Result<std::int64_t> hour_key(const std::string& text) {
  std::int64_t key = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, key);
  if (text.empty() || error != std::errc() || stop != end)
    return fail("hour \"" + text + "\" is not a 64-bit integer");
  return key;
}

}  // namespace

void Window::add(const Heard& sample, double level, double duration) {
  heard = sample;
  seconds += duration;
  // Decibels are averaged as energy, not directly: one second at 80 and one at 90 give (1e8 + 1e9)
  // / 2 = 5.5e8, a level of about 87.4.
  energy += std::pow(10.0, level / kDecibelsPerBel) * duration;
}

// Needs listening time first: zero energy over zero seconds gives NaN.
double Window::level() const { return kDecibelsPerBel * std::log10(energy / seconds); }

void Dose::add(std::int64_t time, double level, double duration) {
  // Exposure grows with the square of pressure, so 20 dB more is ten times the pressure and a
  // hundred times the exposure.
  const double pressure = std::pow(10.0, level / kPressureDecibelsPerBel) * kReferencePressure;
  const double exposure = duration * pressure * pressure / double(kHourSeconds);
  // The key is the start of the hour: at 3600 seconds an hour, time 7300 goes to bucket 7200. An
  // infinite or NaN exposure is left out, since adding it would spoil the bucket's sum for good.
  if (std::isfinite(exposure)) hours[time / kHourSeconds * kHourSeconds] += exposure;
  std::erase_if(hours, [&](const auto& entry) { return entry.first < time - kWeekSeconds; });
}

// An hour that began before the week's start is left out whole, even if it ends inside the week.
// Buckets later than `now` are counted.
double Dose::week_percent(std::int64_t now, double budget) const {
  const auto first = hours.lower_bound(now - kWeekSeconds);
  if (first == hours.end()) return 0;
  double sum = 0;
  for (auto it = first; it != hours.end(); ++it) sum += it->second;
  return sum / budget * 100;
}

json::Value Dose::to_json() const {
  json::Value by_hour = json::Value::object();
  for (const auto& [start, exposure] : hours) by_hour[std::to_string(start)] = exposure;
  json::Value value = json::Value::object();
  value["hours"] = std::move(by_hour);
  return value;
}

Result<Dose> Dose::from_json(const json::Value& value) {
  auto members = json::record_members(value, kDoseMembers, kDoseRequired);
  if (!members) return fail(std::move(members).error(), "reading the dose");
  auto hours = json::required<json::Value>(*members, "hours");
  if (!hours) return fail(std::move(hours).error(), "reading the dose");
  if (!hours->is_object()) return fail(Error("member \"hours\": expected an object"), "reading the dose");
  Dose dose;
  for (const auto& [text, exposure] : hours->items()) {
    auto key = hour_key(text);
    if (!key) return fail(std::move(key).error(), "reading the dose");
    if (!exposure.is_number())
      return fail(Error("hour \"" + text + "\": expected a number"), "reading the dose");
    // Different texts can name the same hour, as "7" and "07" do, so repeats are caught on the
    // parsed key.
    if (!dose.hours.emplace(*key, exposure.get<double>()).second)
      return fail(Error("hour " + std::to_string(*key) + " appears twice"), "reading the dose");
  }
  return dose;
}

}  // namespace kestrova_core::listen
