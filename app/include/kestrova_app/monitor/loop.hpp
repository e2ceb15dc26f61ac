// The monitor thread's sampling loop.
//
// About once a second the loop applies the commands that arrived, checks the monitoring gate
// and, while it is open, runs one pass: it reads the default audio output, notices headphones
// connecting and disconnecting, estimates the listening level, adds listening windows to the
// weekly dose, runs the posture step, publishes what the page shows, decides on a live report,
// asks for an upload every 300 s and publishes the agent view. A closed gate, or `Stop`, closes
// the open sampling period. Everything the loop sends to the service goes through the outbox
// or through agent jobs; it makes no service call itself.
//
//   Sampler sampler(std::move(receiver));
//   for (;;) { sampler.round(); clock.sleep(1); }     // sample_loop
//
// Tests drive `round` with a fake clock and host.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrova_core/channel.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/listen/dose.hpp"
#include "kestrova_core/listen/route.hpp"
#include "kestrova_app/monitor/posture.hpp"
#include "kestrova_app/monitor/state.hpp"

namespace kestrova_app::monitor {

inline constexpr double kPassPause = 1.0;          // s between passes
inline constexpr double kFirstStep = 1.0;          // s counted by the first pass of a period
inline constexpr double kLongestStep = 5.0;        // s counted by one pass at most
inline constexpr double kPlayingVolume = 0.001;    // volume above which the output plays
inline constexpr double kWindowLength = 30.0;      // s after which a listening window closes
inline constexpr double kShortestWindow = 5.0;     // s a kept window lasts at least
inline constexpr double kUploadSpacing = 300.0;    // s between periodic upload requests
inline constexpr double kLargestOffset = 20.0;     // dB either way for an offset from the service

// What the last live report of a period said, and when.
struct LastReport {
  bool listening = false;
  double db = 0;
  bool connected = false;
  std::optional<kestrova_core::posture::SegmentState> posture_code;
  double sent_at = 0;  // uptime
};

// The monitor thread's record of one sampling period.
struct SamplingState {
  std::optional<LastReport> last_report;
  PostureTracker tracker;
  kestrova_core::listen::Heard heard;
  kestrova_core::listen::Window listen_window;
  std::optional<std::string> last_model;
  double last_upload = 0;  // uptime of the last periodic upload request
  std::optional<double> last_pass;
  std::set<std::string> asked_models;
  // An event line was queued this pass: the queue goes up once the pass has written its lines.
  bool event_queued = false;
};

class Sampler {
 public:
  explicit Sampler(kestrova_core::Receiver<Msg> receiver);

  // Drains the command channel without waiting (a `Stop` closes the open period at once), then
  // runs one pass, or closes the open period when the gate is closed.
  void round();

  // The open sampling period, if any.
  const std::optional<SamplingState>& period() const { return period_; }

 private:
  void pass();

  kestrova_core::Receiver<Msg> receiver_;
  std::vector<Msg> pending_;
  std::optional<SamplingState> period_;
};

// The monitor thread's body: rounds one pause apart, forever.
[[noreturn]] void sample_loop(kestrova_core::Receiver<Msg> receiver);

// The listening level estimate of the current estimator for an output volume, if there is one.
std::optional<Level> level_estimate(const kestrova_core::listen::Heard& heard);

// Closes the period's listening window: one of 5 s or more goes into the dose and the outbox.
void close_listen_window(SamplingState& state);
// Ends a period: the window is closed, posture tracking stops and the page stops showing the
// output. No "headphones_off" event.
void close_route(SamplingState state);
// Queues a "headphones_on"/"headphones_off" line; the pass asks for a forced upload at its end.
void queue_event(SamplingState& state, std::string_view name, const kestrova_core::listen::Heard& heard);
// Appends a telemetry line to the outbox; a failure is logged and the line lost.
void queue_sample(kestrova_core::json::Value line);
// Switches the level curves to the output's model, telling the service about a new model.
void update_device(const SamplingState& state);
// Tells the service about headphones (a headphone route with a uid) and their posture support.
void upsert_headphone(const kestrova_core::listen::Heard& heard, std::optional<bool> supported);

}  // namespace kestrova_app::monitor
