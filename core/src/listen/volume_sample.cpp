#include "kestrova_core/listen/volume_sample.hpp"

#include <cmath>

namespace kestrova_core::listen {
namespace {

constexpr double kTenths = 10;
constexpr double kThousandths = 1000;

}  // namespace

json::Value rounded(double value, double scale) {
  // Round the scaled value itself: formatting with one decimal would send an exact tie such
  // as 78.25 to the even neighbour 78.2 instead of away from zero.
  const double result = std::round(value * scale) / scale;
  if (!std::isfinite(result)) return nullptr;
  return result;
}

json::Value volume_sample(std::string_view ts, const Heard& heard, double level, double duration) {
  json::Value line = json::Value::object();
  if (heard.model) line["airpodsModel"] = *heard.model;
  line["dbEst"] = rounded(level, kTenths);
  line["dbHigh"] = rounded(level + kLevelBandDb, kTenths);
  line["dbLow"] = rounded(level - kLevelBandDb, kTenths);
  line["durationSec"] = rounded(duration, kTenths);
  line["route"] = route_text(heard.route);
  line["source"] = "estimated";
  line["ts"] = ts;
  line["type"] = "volume";
  line["volume"] = rounded(heard.volume, kThousandths);
  return json::sorted(line);
}

}  // namespace kestrova_core::listen
