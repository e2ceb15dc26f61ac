/*
 * Runs the monitor thread: each round drains the command channel, carries out stops and makes one
 * sampling pass, then sleeps until the next. The state of a sampling period lives in period_,
 * which exists while the gate is open and is torn down through close_route on a stop or a closed
 * gate. A pass reads the audio output, estimates its level, gathers listening time into a window
 * and publishes the result under live_lock for other threads. Finished windows and headphone
 * events go to the outbox, and uploads are requested from the host.
 */
#include "kestrova_app/monitor/loop.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal.hpp"
#include "kestrova_app/monitor/live.hpp"
#include "kestrova_core/listen/headphone_key.hpp"
#include "kestrova_core/listen/volume_sample.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/panic.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_app::monitor {

namespace core = kestrova_core;
namespace json = kestrova_core::json;
namespace listen = kestrova_core::listen;
using listen::Heard;

namespace {

constexpr std::string_view kTarget = "kestrova_app::monitor";

Heard current_heard() {
  std::optional<listen::Output> output = listen::output_snapshot();
  if (!output) return Heard{};
  // Classified before the move below, which empties output's name.
  auto [route, model] = listen::classify(output->transport, output->name.value_or(""));
  Heard heard;
  static_cast<listen::Output&>(heard) = std::move(*output);
  heard.model = std::move(model);
  heard.route = route;
  return heard;
}

// Volume, mute and running changes on the same output do not count, so they cause no headphone
// events.
bool output_changed(const Heard& before, const Heard& after) {
  return before.uid != after.uid || before.route != after.route;
}

bool playing(const Heard& heard) {
  return heard.headphones() && !heard.muted && heard.running && heard.volume > kPlayingVolume;
}

// Seeds the current estimator's offset from the service's hints, or asks for a prior.
void look_up_offset(SamplingState& st) {
  const std::optional<std::string>& model = st.heard.model;
  if (!model || st.last_model == model) return;
  bool seeded = false;
  with_saved([&](Saved& saved) { seeded = saved.curves.current && saved.curves.current->seeded; });
  if (seeded) return;
  std::optional<Hints> h = hints();
  if (!h) return;
  // Set only once hints exist, so until they arrive the lookup is tried again on each pass.
  st.last_model = model;
  std::optional<double> offset;
  if (st.heard.uid) {
    auto it = h->headphones.find(listen::headphone_key(*st.heard.uid));
    // The hint stored for this very headphone wins, but only if it was recorded for the same
    // model; otherwise the registration's calibration is tried.
    if (it != h->headphones.end() && it->second.model == model) offset = it->second.offset;
  }
  if (!offset && h->register_calibration && h->register_calibration->model == *model) {
    offset = h->register_calibration->offset;
  }
  if (offset) {
    with_saved([&](Saved& saved) {
      auto& current = saved.curves.current;
      // Checked again because the curve may have been replaced or seeded since the first look.
      if (current && !current->seeded && std::isfinite(*offset)) {
        current->offset = std::clamp(*offset, -kLargestOffset, kLargestOffset);
        current->seeded = true;
      }
    });
    (void)save();
    return;
  }
  // insert reports true for a new model only, so a prior is requested once per model in a sampling
  // period.
  if (st.asked_models.insert(*model).second) detail::state().host.queue_prior(*model);
}

}  // namespace

std::optional<Level> level_estimate(const Heard& heard) {
  std::optional<Level> level;
  with_saved([&](Saved& saved) {
    if (!saved.curves.current) return;
    const double db = saved.curves.current->estimate(heard.volume);
    level = Level{db, db - listen::kLevelBandDb, db + listen::kLevelBandDb};
  });
  return level;
}

void queue_sample(json::Value line) {
  core::Result<bool> appended = true;
  // Appending can fail with an error or return false for a refused line; either way the sample is
  // logged and dropped.
  with_outbox([&](core::outbox::Outbox& outbox) { appended = outbox.append(std::move(line)); });
  if (!appended) {
    KLOG_WARN(kTarget, "sample not queued", {"error", appended.error().to_string()});
  } else if (!*appended) {
    KLOG_WARN(kTarget, "sample not queued", {"error", "the line was refused"});
  }
}

void queue_event(SamplingState& st, std::string_view name, const Heard& heard) {
  json::Value line = json::Value::object();
  line["data"] = heard.event_data();
  line["event"] = name;
  line["ts"] = core::iso(detail::state().clock.wall());
  line["type"] = "event";
  queue_sample(std::move(line));
  // Makes the current pass ask for an immediate upload near its end.
  st.event_queued = true;
}

void update_device(const SamplingState& st) {
  bool changed = false;
  with_saved([&](Saved& saved) { changed = saved.curves.select(st.heard.model); });
  if (!changed) return;
  (void)save();
  // With no model the changed curve selection is still saved, but there is nothing to tell the
  // service.
  if (!st.heard.model) return;
  json::Value body = json::Value::object();
  body["airpodsModel"] = *st.heard.model;
  detail::state().host.queue_call("/device/public/1.0/update", std::move(body));
}

void upsert_headphone(const Heard& heard, std::optional<bool> supported) {
  if (!heard.headphones() || !heard.uid) return;
  json::Value body = json::Value::object();
  body["key"] = listen::headphone_key(*heard.uid);
  if (heard.model) body["model"] = *heard.model;
  body["name"] = "";
  if (supported) body["postureSupported"] = *supported;
  body["wired"] = heard.transport != listen::Transport::bluetooth;
  detail::state().host.queue_call("/headphone/public/1.0/upsert", std::move(body));
}

void close_listen_window(SamplingState& st) {
  // The window is taken out and replaced first, so closing again finds an empty one and the same
  // seconds are not counted twice.
  listen::Window window = std::move(st.listen_window);
  st.listen_window = listen::Window{};
  // Written as a negated comparison so that a NaN energy is rejected along with zero and negative
  // ones.
  if (window.seconds < kShortestWindow || !(window.energy > 0)) return;
  const double level = window.level();
  const core::TimeStamp now = detail::state().clock.wall();
  with_saved([&](Saved& saved) { saved.dose.add(now.seconds, level, window.seconds); });
  (void)save();
  queue_sample(listen::volume_sample(core::iso(now), window.heard, level, window.seconds));
}

// Takes the state by value because the period is over: the open window is recorded and motion
// stopped before the state is destroyed.
void close_route(SamplingState st) {
  close_listen_window(st);
  stop_motion(st.tracker);
  auto& state = detail::state();
  {
    std::lock_guard guard(state.live_lock);
    state.live.level.reset();
    state.live.heard = Heard{};
    state.live.posture = nullptr;
    state.live.active = false;
  }
  state.host.emit();
}

Sampler::Sampler(core::Receiver<Msg> receiver) : receiver_(std::move(receiver)) {}

void Sampler::round() {
  // Read before draining, so that no stop is confirmed before it is handled. If 3 were sent by now
  // and a fourth arrives during the drain, this round confirms 3 and the next confirms the fourth.
  const std::uint64_t stops = detail::stops_sent_before_drain();
  while (auto msg = receiver_.try_receive()) {
    if (*msg == Msg::Stop) {
      if (period_) {
        SamplingState st = std::move(*period_);
        // A moved-from optional still holds a value, so without the reset the next pass would
        // carry on with the emptied state.
        period_.reset();
        close_route(std::move(st));
      }
    } else {
      // Other commands wait for a pass with the gate open; they outlast a stop or a closed gate.
      pending_.push_back(*msg);
    }
  }
  detail::stops_carried_out(stops);
  pass();
}

void Sampler::pass() {
  auto& state = detail::state();
  if (!state.host.gate_open()) {
    if (period_) {
      SamplingState st = std::move(*period_);
      period_.reset();
      close_route(std::move(st));
    }
    return;
  }
  if (!period_) {
    period_.emplace();
    // Filled in here so the comparison later in this pass does not see a change from an empty
    // output and queue headphones_on twice.
    period_->heard = current_heard();
    period_->last_upload = state.clock.uptime();
    update_device(*period_);
    if (period_->heard.headphones()) queue_event(*period_, "headphones_on", period_->heard);
    std::lock_guard guard(state.live_lock);
    state.live.active = true;
  }
  SamplingState& st = *period_;
  for (Msg msg : pending_) handle_command(st.tracker, msg);
  pending_.clear();

  const double now = state.clock.uptime();
  double dt = kFirstStep;
  // Limits the step to between 0 and kLongestStep, so a long gap between passes, such as a
  // suspended process, is not counted as listening time.
  if (st.last_pass) dt = std::min(std::max(now - *st.last_pass, 0.0), kLongestStep);
  st.last_pass = now;

  Heard before = std::move(st.heard);
  st.heard = current_heard();
  if (output_changed(before, st.heard)) {
    // Closed before anything is added for the new output, since the gathered seconds belong to the
    // old one.
    close_listen_window(st);
    if (before.headphones()) queue_event(st, "headphones_off", before);
    if (st.heard.headphones()) queue_event(st, "headphones_on", st.heard);
    update_device(st);
    upsert_headphone(st.heard, std::nullopt);
  }
  // Comes after update_device has selected the model's curve and before the estimate, so a newly
  // found offset already counts in this pass.
  look_up_offset(st);
  const std::optional<Level> estimate = level_estimate(st.heard);
  track_posture(st.tracker, st.heard);

  if (estimate && playing(st.heard)) {
    st.listen_window.add(st.heard, estimate->db, dt);
    if (st.listen_window.seconds >= kWindowLength) close_listen_window(st);
  } else {
    close_listen_window(st);
  }

  {
    std::lock_guard guard(state.live_lock);
    state.live.active = true;
    state.live.heard = st.heard;
    state.live.level = estimate;
    state.live.posture = posture_live(st.tracker);
  }
  if (!state.live_in_flight.load()) send_live(st);
  // An event sends the queue up at once, with the lines the pass wrote after it: the posture
  // segment that headphones coming off ended. The upload runs on the agent's thread and seals
  // the queue when it starts, so a line written after it was asked for would wait for the next.
  if (std::exchange(st.event_queued, false)) state.host.queue_upload(true);
  // An upload requested by an event does not move last_upload, so the regular spacing runs on
  // unchanged.
  if (std::floor(now - st.last_upload) >= kUploadSpacing) {
    st.last_upload = now;
    state.host.queue_upload(false);
  }
  state.host.emit();
}

void sample_loop(core::Receiver<Msg> receiver) {
  auto& state = detail::state();
  Sampler sampler(std::move(receiver));
  for (;;) {
    sampler.round();
    state.clock.sleep(kPassPause);
  }
}

void spawn_thread(core::Receiver<Msg> receiver) {
  auto& state = detail::state();
  try {
    std::thread thread([receiver = std::move(receiver)]() mutable {
      core::guard_thread([&] { sample_loop(std::move(receiver)); });
    });
    {
      std::lock_guard guard(state.command_lock);
      // The id is stored before thread_running becomes true, and before detach, after which get_id
      // would no longer name the thread.
      state.thread_id = thread.get_id();
    }
    state.thread_running = true;
    thread.detach();
  } catch (const std::system_error&) {
    core::panic("failed to spawn thread");
  }
}

}  // namespace kestrova_app::monitor
