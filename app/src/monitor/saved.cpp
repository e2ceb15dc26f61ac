/*
 * Turns the monitor's saved state into JSON and back. to_json() and parse_saved() use the same
 * member names and must change together, or a value written by one is passed over by the other. A
 * missing member keeps its default, while one that cannot be read fails the whole parse, and
 * load_saved() then starts from an empty state.
 */
#include "kestrova_app/monitor/saved.hpp"

namespace kestrova_app::monitor {

using kestrova_core::fail;
using kestrova_core::Result;
namespace json = kestrova_core::json;
namespace listen = kestrova_core::listen;
namespace posture = kestrova_core::posture;

// Each member is written every time, and framePending is null when nothing is pending.
json::Value to_json(const Saved& saved) {
  json::Value out = json::Value::object();
  out["curves"] = saved.curves.to_json();
  out["dose"] = saved.dose.to_json();
  out["nudges"] = posture::to_json(saved.nudges);
  json::Value frames = json::Value::object();
  for (const auto& [key, frame] : saved.frames) frames[key] = posture::math::to_json(frame);
  out["frames"] = std::move(frames);
  out["framePending"] = saved.frame_pending ? *saved.frame_pending : json::Value(nullptr);
  return out;
}

namespace {

// Reads one member with the reader given. An absent member counts as success and leaves `into` as
// it was, so text written before the member existed still loads.
template <class T>
Result<void> read_member(const json::Value& object, std::string_view key, T& into,
                         Result<T> (*read)(const json::Value&)) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  auto value = read(*it);
  if (!value) return fail(std::move(value).error(), "reading \"" + std::string(key) + "\"");
  // Assigned after a successful read, so a failure leaves `into` untouched.
  into = std::move(*value);
  return {};
}

// One frame that cannot be read rejects the whole map, and the error names its key.
Result<std::map<std::string, posture::math::GravityFrame>> read_frames(const json::Value& value) {
  if (!value.is_object()) return fail("frames: not an object");
  std::map<std::string, posture::math::GravityFrame> frames;
  for (const auto& [key, frame_value] : value.items()) {
    auto frame = posture::math::read_frame(frame_value);
    if (!frame) return fail(std::move(frame).error(), "frame \"" + key + "\"");
    frames.emplace(key, *frame);
  }
  return frames;
}

}  // namespace

// Fills a default Saved member by member and stops at the first error, so callers get a complete
// state or none.
Result<Saved> parse_saved(std::string_view text) {
  auto value = agent::parse_state_text(text);
  if (!value) return std::unexpected(std::move(value).error());
  if (!value->is_object()) return fail("not an object");
  Saved saved;
  if (auto r = read_member<listen::Curves>(*value, "curves", saved.curves, &listen::Curves::from_json); !r)
    return std::unexpected(std::move(r).error());
  if (auto r = read_member<listen::Dose>(*value, "dose", saved.dose, &listen::Dose::from_json); !r)
    return std::unexpected(std::move(r).error());
  if (auto r = read_member<posture::Nudges>(*value, "nudges", saved.nudges, &posture::read_nudges); !r)
    return std::unexpected(std::move(r).error());
  if (auto r = read_member(*value, "frames", saved.frames, &read_frames); !r)
    return std::unexpected(std::move(r).error());
  // Null and absent both mean nothing is pending. Any other value is kept as it came, without a
  // check of its shape.
  if (auto it = value->find("framePending"); it != value->end() && !it->is_null())
    saved.frame_pending = *it;
  return saved;
}

// Falls back to a default state whenever the file yields none.
Saved load_saved(agent::StateFile& file) { return file.load<Saved>(parse_saved).value_or(Saved{}); }

// Takes no lock, so the caller must keep `saved` from changing meanwhile.
Result<void> write_saved(agent::StateFile& file, const Saved& saved) {
  return file.write(json::dump(to_json(saved)));
}

}  // namespace kestrova_app::monitor
