// The monitor's process-wide state and its command channel.
//
// The monitor samples the audio output and the headphone motion once a second on a thread of
// its own (see monitor/loop.hpp). What other threads see or change of it lives in one record,
// installed once by the agent at start-up and never torn down. Each group of fields has a lock
// of its own; none of them is ever held while another is taken by the monitor's code, and none
// is held across a call into the agent or the engine:
//
//   saved-state  the monitor.json record (`Saved`)        with_saved, save
//   outbox       the telemetry outbox                     with_outbox
//   live-state   what the view reads (`LiveState`)        snapshot, set_online
//   hints        the service's calibration hints          set_hints, hints
//   command      the sending end of the command channel   send_command
//   live-report  the service's demand for live reports    live_demand, demand
//
//   auto receiver = monitor::install(std::move(file), saved, std::move(outbox), host, clock);
//   monitor::spawn_thread(std::move(receiver));                // agent::start
//   monitor::send_command(monitor::Msg::Allow);                // a page command
//   monitor::LiveState live = monitor::snapshot();             // agent::view
//
// Every function here stops the process with "monitor::start runs in setup" when it is called
// before `install`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "kestrova_core/channel.hpp"
#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/listen/route.hpp"
#include "kestrova_core/outbox/outbox.hpp"
#include "kestrova_app/monitor/host.hpp"
#include "kestrova_app/monitor/saved.hpp"

namespace kestrova_app::monitor {

inline constexpr std::string_view kNotInstalled = "monitor::start runs in setup";
inline constexpr std::string_view kSavedFile = "monitor.json";

// The one-byte command of the monitor's channel.
enum class Msg : std::uint8_t { Calibrate = 0, Allow = 1, Stop = 2 };

// The latest level estimate, in dB, with its bounds.
struct Level {
  double db = 0;
  double low = 0;
  double high = 0;
  friend bool operator==(const Level&, const Level&) = default;
};

// What the page's view and the agent thread read of the monitor.
struct LiveState {
  std::optional<Level> level;
  kestrova_core::listen::Heard heard;  // the output seen by the latest pass; empty initially
  kestrova_core::json::Value posture;  // the latest live posture object; null initially
  bool active = false;                 // a sampling period is open
  std::optional<bool> online;          // whether the service answered; unknown initially
};

// The service's calibration hints, for seeding the level estimator.
struct HeadphoneHint {
  std::optional<std::string> model;
  std::optional<double> offset;
};
struct RegisterCalibration {
  std::string model;
  double offset = 0;
};
struct Hints {
  std::map<std::string, HeadphoneHint> headphones;  // by headphone key
  std::optional<RegisterCalibration> register_calibration;
};

// The service's current demand for live reports.
struct LiveDemand {
  std::optional<double> deadline;  // uptime seconds until which the fast pace applies
  bool seen = false;               // a demand was applied since start
  std::uint64_t generation = 0;    // grows with every applied demand
};

// Builds and installs the state (monitor.json's file and the record read from it, the opened
// outbox) and answers the command channel's receiving end for the monitor thread. `host` (the agent and
// the engine as the monitor sees them) and `clock` must live for the rest of the process.
// Installing twice is a programming error and stops the process.
kestrova_core::Receiver<Msg> install(agent::StateFile file, Saved saved, kestrova_core::outbox::Outbox outbox,
                                     Host& host, Clock& clock);

// Whether `install` has run.
bool installed();

// Starts the monitor thread with the channel's receiving end; it runs for the rest of the
// process.
void spawn_thread(kestrova_core::Receiver<Msg> receiver);

// Sends a command to the monitor thread from any thread; dropped when the thread is gone.
// `Stop` takes effect at once, the others at the next pass with the monitoring gate open.
void send_command(Msg msg);

// Closes the open sampling period and waits (a few seconds at most) until the monitor thread
// has done it, so that the period's last listening window and posture segment are written
// before the caller empties the dose, the frames and the outbox. Used when a session ends.
void stop_and_wait();

// A deep copy of the live state.
LiveState snapshot();

// Records whether the service answered the last upload or live report; emits the agent view
// when that changes (also the first time after start or after `reset_live`).
void set_online(bool answered);

// The live state back to its initial value, `online` included.
void reset_live();

// Runs `f` with the saved record under the saved-state lock. `f` must not call `save`.
void with_saved(const std::function<void(Saved&)>& f);
// Runs `f` with the outbox under the outbox lock.
void with_outbox(const std::function<void(kestrova_core::outbox::Outbox&)>& f);

// Replaces the calibration hints whole; nullopt clears them.
void set_hints(std::optional<Hints> hints);
// A copy of the calibration hints.
std::optional<Hints> hints();

// Writes the saved record to monitor.json (serialised under the saved-state lock, written
// after it is released; writes never interleave). Must not be called with the lock held.
kestrova_core::Result<void> save();

// Applies a demand for live reports: from a live report's reply (with the generation that was
// current when the report was sent) or from the realtime channel (without one). A reply that
// was overtaken by a newer demand is ignored. With `active` and an expiry in the future the
// fast pace lasts until min(expiry, now + 90 s); otherwise reports slow to one every 30 s.
void live_demand(bool active, std::optional<kestrova_core::TimeStamp> expires_at,
                 std::optional<std::uint64_t> generation);
// A copy of the current demand.
LiveDemand demand();

}  // namespace kestrova_app::monitor
