// What the monitor needs of the rest of the application, and its clock.
//
// The monitor makes no service call of its own except live reports, and changes no agent
// state: it asks the agent thread for work through jobs, publishes the view through the agent,
// and reads whether it may monitor at all. `Host` is that boundary; the agent installs the
// real one (agent and engine behind it), tests a recording fake. `Clock` gives the uptime
// clock for periods and paces, the wall clock for stored and sent times, and the one-second
// sleep between passes, so tests drive the loop without waiting.
#pragma once

#include <expected>
#include <string>

#include "kestrova_core/json.hpp"
#include "kestrova_core/time.hpp"
#include "kestrova_app/engine/error.hpp"

namespace kestrova_app::monitor {

class Host {
 public:
  virtual ~Host() = default;

  // The monitoring gate: the agent is installed, the engine holds a session, acceptance is not
  // required of the member, consent was seen and the outbox owner is the member's id.
  virtual bool gate_open() = 0;

  // Jobs for the agent thread.
  virtual void queue_upload(bool force) = 0;
  virtual void queue_call(std::string path, kestrova_core::json::Value body) = 0;
  virtual void queue_prior(std::string model) = 0;
  virtual void queue_calibration_list(std::string frame_key, std::string pair_key) = 0;
  virtual void queue_calibration_save() = 0;

  // Publishes the agent view to the page.
  virtual void emit() = 0;
  // Shows a posture reminder (the page event "notify" with kind "nudge").
  virtual void notify_nudge() = 0;
  // Whether the panel page is visible.
  virtual bool page_visible() = 0;

  // The signed-in member's record, null when there is none.
  virtual kestrova_core::json::Value member() = 0;
  // The device identifier.
  virtual std::string device_id() = 0;
  // One signed-in service call: the reply's content or the error.
  virtual std::expected<kestrova_core::json::Value, engine::EngineError> call(
      std::string path, kestrova_core::json::Value body) = 0;
  // The agent's handling of a background error (stores it for the view, may end the session).
  virtual void handle_engine_error(const engine::EngineError& error) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Waking seconds since an arbitrary start; stands still while the computer sleeps.
  virtual double uptime() = 0;
  virtual kestrova_core::TimeStamp wall() = 0;
  // Sleeps `seconds`, resuming after interruptions; returns early when `wake` is called.
  virtual void sleep(double seconds) = 0;
  // Cuts a running `sleep` short.
  virtual void wake() = 0;
};

// The system's clocks and a real, wakeable sleep.
Clock& system_clock();

}  // namespace kestrova_app::monitor
