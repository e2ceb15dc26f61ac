#include "kestrova_app/monitor/saved.hpp"

namespace kestrova_app::monitor {

namespace json = kestrova_core::json;

json::Value to_json(const Saved& saved) {
  json::Value frames = json::Value::object();
  for (const auto& [key, frame] : saved.frames) frames[key] = kestrova_core::posture::math::to_json(frame);
  json::Value out = json::Value::object();
  out["curves"] = saved.curves.to_json();
  out["dose"] = saved.dose.to_json();
  out["nudges"] = kestrova_core::posture::to_json(saved.nudges);
  out["frames"] = std::move(frames);
  out["framePending"] = saved.frame_pending ? *saved.frame_pending : json::Value(nullptr);
  return out;
}

}  // namespace kestrova_app::monitor
