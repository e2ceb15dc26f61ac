// The monitor's persisted record, monitor.json: level curves, weekly dose, posture reminders
// sent, posture reference frames by frame key and a calibration waiting for upload.
//
// The record lives in the monitor state under its saved-state lock and is rewritten whole
// after each change; it is read once at start and written by the rules of the program's state
// files (agent/state_file.hpp). `monitor::save` (monitor/state.hpp) serialises the writes of the
// one file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_app/agent/state_file.hpp"
#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/listen/dose.hpp"
#include "kestrova_core/listen/estimator.hpp"
#include "kestrova_core/posture/math.hpp"
#include "kestrova_core/posture/nudges.hpp"

namespace kestrova_app::monitor {

struct Saved {
  kestrova_core::listen::Curves curves;
  kestrova_core::listen::Dose dose;
  kestrova_core::posture::Nudges nudges;
  // Reference frame by frame key (the output's uid, or its name without one), keys in byte order.
  std::map<std::string, kestrova_core::posture::math::GravityFrame> frames;
  // The finished calibration still to be posted: {"airpods":{key,model},"date","upright"}.
  std::optional<kestrova_core::json::Value> frame_pending;

  friend bool operator==(const Saved&, const Saved&) = default;
};

// {"curves":…,"dose":…,"nudges":…,"frames":{…},"framePending":…}, members in this order.
kestrova_core::json::Value to_json(const Saved& saved);

// Reads the text of monitor.json: one object whose members may each be missing (default) or,
// for `framePending`, null; unknown members skipped; a repeated member, a member that does
// not read as its record, or anything after the object fails.
kestrova_core::Result<Saved> parse_saved(std::string_view text);

// The record in `file` (monitor.json), or the default record.
Saved load_saved(agent::StateFile& file);

// Writes the record to `file` atomically. Callers serialise their writes of one file.
kestrova_core::Result<void> write_saved(agent::StateFile& file, const Saved& saved);

}  // namespace kestrova_app::monitor
