/*
 * Drives posture tracking from headphone motion: track_posture() takes what is being heard, starts
 * or stops motion updates, drains the samples that have arrived and feeds them to the tracker's
 * current desk. The desk answers with segments, nudges and gravity frames, which become queued
 * events, notifications and saved calibrations. Progress lives in the PostureTracker passed in,
 * while the clock, the host and the saved frames come from the shared monitor state, which must be
 * installed first. A change of headphones, a gap in the samples or a stop closes the open segment
 * through finish_posture() before the fields it reads are cleared.
 */
#include "kestrova_app/monitor/posture.hpp"

#include <algorithm>
#include <cmath>

#include "internal.hpp"
#include "kestrova_app/monitor/loop.hpp"
#include "kestrova_core/listen/volume_sample.hpp"
#include "kestrova_core/posture/keys.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_app::monitor {

namespace core = kestrova_core;
namespace json = kestrova_core::json;
namespace posture = kestrova_core::posture;
namespace motion = kestrova_core::posture::motion;
using core::listen::Heard;
using core::listen::Route;

namespace {

// Unix milliseconds of 0000-01-01 and of the end of 9999-12-31: the instants written with a
// four-digit year.
constexpr std::int64_t kFirstWritable = -62'167'219'200'000;
constexpr std::int64_t kLastWritable = 253'402'300'799'999;

double uptime() { return detail::state().clock.uptime(); }

// Division truncates toward zero, so an instant before 1970 leaves a negative rest that is moved
// into the second below: -1 ms gives 0 s and -1 ms, then -1 s and 999 ms, stored as {-1,
// 999000000}.
core::TimeStamp from_millis(std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  return {seconds, std::int32_t(rest * 1'000'000)};
}

// The whole number of a 0…100 score, halves away from zero.
std::int64_t whole(double value) { return std::int64_t(std::round(std::clamp(value, 0.0, 100.0))); }

// Ties a calibration to the signed-in member and the headphones together. Without a member object
// that has a text id there is no key, and callers then keep to the frames saved on this machine.
std::optional<std::string> current_pair_key(const HeadphoneIdentity& h) {
  json::Value member = detail::state().host.member();
  if (!member.is_object()) return std::nullopt;
  auto id = member.find("id");
  if (id == member.end() || !id->is_string()) return std::nullopt;
  std::optional<std::string_view> uid, name;
  if (h.uid) uid = *h.uid;
  if (h.name) name = *h.name;
  return posture::pair_key(id->get<std::string>(), uid, name);
}

// Saves the frame on this machine first, so it is kept even when no pair key can be made. With a
// key it also records a pending calibration for the host to pass on.
void store_calibration(const HeadphoneIdentity& h, const posture::math::GravityFrame& frame) {
  with_saved([&](Saved& saved) { saved.frames[h.frame_key] = frame; });
  (void)save();
  std::optional<std::string> key = current_pair_key(h);
  if (!key) return;
  json::Value airpods = json::Value::object();
  airpods["key"] = *key;
  airpods["model"] = h.model ? json::Value(*h.model) : json::Value(nullptr);
  json::Value pending = json::Value::object();
  pending["airpods"] = std::move(airpods);
  pending["date"] = core::iso(detail::state().clock.wall());
  pending["upright"] = posture::math::to_json(frame.g0);
  // The pending record is stored and saved before the host is told, so the queued work finds it in
  // the saved state.
  with_saved([&](Saved& saved) { saved.frame_pending = json::sorted(pending); });
  (void)save();
  detail::state().host.queue_calibration_save();
}

// Closes the current desk and queues its open segment. It reads last_sample_time and headphones,
// so callers clear or replace those afterwards. Does nothing without a desk, which lets callers
// use it freely before any change.
void finish_posture(PostureTracker& t) {
  if (!t.desk) return;
  posture::Desk desk = std::move(*t.desk);
  t.desk.reset();
  // Length is measured in sample time: a segment begun at 100.0 with a last sample at 130.0 lasts
  // 30 s, whatever time has passed since. One with no length is dropped.
  if (desk.segment_start && t.last_sample_time > *desk.segment_start) {
    queue_sample(posture_event({.score = desk.segment_score.value(),
                                .started = desk.segment_wall,
                                .duration = t.last_sample_time - *desk.segment_start,
                                .state = desk.segment_state}));
  }
  // A frame that shifted while tracking is written once here, at the end, and becomes the starting
  // frame of the next desk for these headphones.
  if (desk.frame_moved && desk.estimator.frame && t.headphones) {
    store_calibration(*t.headphones, *desk.estimator.frame);
  }
}

// Dropping the receiver also discards samples not yet drained, so none from the old source reach
// the next desk.
void stop_updates(PostureTracker& t) {
  if (t.motion && t.motion->running()) t.motion->stop();
  t.sample_receiver.reset();
  t.motion_since.reset();
}

// Does nothing while updates run, so track_posture() can call it on every pass. Otherwise it opens
// a new channel and notes whether access was granted at that moment.
void start_motion(PostureTracker& t) {
  if (t.motion && t.motion->running()) return;
  auto [sender, receiver] = core::channel<posture::HeadSample>();
  if (!t.motion) t.motion.emplace();
  t.motion->start(std::move(sender));
  t.authorised = motion::Motion::authorization_status() == motion::AuthorizationStatus::authorized;
  // Support is judged from the moment samples could flow, not from when the headphones
  // appeared: before access is granted nothing can arrive.
  t.motion_since = t.authorised ? std::optional<double>(uptime()) : std::nullopt;
  t.sample_receiver = std::move(receiver);
}

// Reports a verdict only when it changes. An unset `supported` equals neither true nor false, so
// the first verdict for new headphones is reported as well.
void set_posture_supported(PostureTracker& t, bool supported, const Heard& heard) {
  if (t.supported == supported) return;
  t.supported = supported;
  json::Value body = json::Value::object();
  body["postureSupported"] = supported;
  detail::state().host.queue_call("/device/public/1.0/update", std::move(body));
  upsert_headphone(heard, supported);
}

// The uid is preferred because the name is just a fallback. With neither there is nothing to file
// a frame under, and tracking stops.
std::optional<std::string> frame_key(const Heard& heard) {
  if (heard.uid) return heard.uid;
  return heard.name;
}

// Copies the frame out, so the saved state's lock is released before the frame is used.
std::optional<posture::math::GravityFrame> stored_frame(const std::string& key) {
  std::optional<posture::math::GravityFrame> frame;
  with_saved([&](Saved& saved) {
    auto it = saved.frames.find(key);
    if (it != saved.frames.end()) frame = it->second;
  });
  return frame;
}

// Makes sure a desk exists before a sample is processed. Needs t.headphones to be set.
void choose_desk(PostureTracker& t) {
  const std::string& key = t.headphones->frame_key;
  if (t.desk) {
    // A desk that has a frame or is calibrating is left alone. One with neither looks again at
    // each sample, so a frame saved in the meantime is taken up by a new desk.
    if (t.desk->estimator.frame || t.desk->calibration) return;
    if (auto frame = stored_frame(key)) t.desk = posture::Desk::from_frame(frame);
    return;
  }
  std::optional<posture::math::GravityFrame> frame = stored_frame(key);
  t.desk = posture::Desk::from_frame(frame);
  if (frame) return;
  // The set remembers the keys already seen here, so the host is asked for stored calibrations
  // once per key and not with every sample.
  if (!t.asked_frames.insert(key).second) return;
  if (auto pair = current_pair_key(*t.headphones)) {
    detail::state().host.queue_calibration_list(key, *pair);
  }
}

// Runs one sample through the desk and acts on what comes out. Needs t.headphones, which
// track_posture() sets before it drains the channel.
void handle_sample(PostureTracker& t, const posture::HeadSample& s) {
  // Checked before last_sample_time moves on, so the closed segment ends at the last sample before
  // the gap. A time of 0 means no sample has come yet.
  if (t.last_sample_time > 0 && s.time - t.last_sample_time >= kSampleGap && t.desk) {
    finish_posture(t);
  }
  t.last_sample_at = uptime();
  t.last_sample_time = s.time;
  choose_desk(t);
  auto& state = detail::state();
  posture::DeskOutput out = t.desk->process(s, core::unix_millis(state.clock.wall()));
  if (out.segment) queue_sample(posture_event(*out.segment));
  if (out.nudge) {
    const core::TimeStamp now = state.clock.wall();
    const std::string day = core::date(core::zone(""), now);
    // The allowance is used up under the lock and saved whether or not it was granted. The
    // notification goes out after the lock is released.
    bool allowed = false;
    with_saved([&](Saved& saved) { allowed = saved.nudges.consume(now.seconds, day); });
    (void)save();
    if (allowed) state.host.notify_nudge();
  }
  if (out.frame) store_calibration(*t.headphones, *out.frame);
  if (!t.desk) return;
  if (t.desk->calibration) {
    t.status = status::kCapturing;
  } else if (t.desk->estimator.frame) {
    // Without an open segment the earlier status stays, so tracking is not announced before there
    // is something to track.
    if (t.desk->segment_start) t.status = status::kTracking;
  } else {
    t.status = status::kNeedsCalibration;
  }
}

}  // namespace

// finish_posture() comes first because the lines below clear the sample time and the headphones it
// needs.
void stop_motion(PostureTracker& t) {
  finish_posture(t);
  stop_updates(t);
  t.last_sample_at.reset();
  t.last_sample_time = 0;
  t.headphones.reset();
  t.status = status::kOff;
}

// One pass of the tracker. It settles which headphones are in use, then access, then the waiting
// samples, and last whether the silence since the latest sample means anything.
void track_posture(PostureTracker& t, const Heard& heard) {
  std::optional<std::string> key = frame_key(heard);
  const bool motion_route = heard.route == Route::airpods || heard.route == Route::bluetooth;
  if (!motion_route || !key) {
    stop_motion(t);
    return;
  }
  const double now = uptime();
  // Other headphones start from nothing: the old segment is closed under the old identity, and the
  // support verdict is forgotten so that it is judged anew.
  if (!t.headphones || t.headphones->frame_key != *key) {
    finish_posture(t);
    stop_updates(t);
    t.last_sample_at.reset();
    t.last_sample_time = 0;
    t.headphones = HeadphoneIdentity{.frame_key = *key,
                                     .uid = heard.uid,
                                     .name = heard.name,
                                     .model = heard.model,
                                     .airpods = heard.route == Route::airpods,
                                     .since = now};
    t.supported.reset();
    t.status = status::kOff;
  }
  const auto access = motion::Motion::authorization_status();
  if (access == motion::AuthorizationStatus::not_determined) {
    t.status = t.headphones->airpods ? status::kPermission : status::kOff;
    return;
  }
  if (access != motion::AuthorizationStatus::authorized) {
    t.status = status::kOff;
    return;
  }
  // Updates begun before access was granted are restarted, so that `authorised` is read again and
  // the wait for support counts from now.
  if (t.motion && t.motion->running() && !t.authorised) stop_updates(t);
  start_motion(t);

  if (t.sample_receiver) {
    // The receiver is held outside the tracker while samples are handled, and put back for the
    // next pass.
    core::Receiver<posture::HeadSample> receiver = std::move(*t.sample_receiver);
    t.sample_receiver.reset();
    while (auto sample = receiver.try_receive()) handle_sample(t, *sample);
    t.sample_receiver = std::move(receiver);
  }

  // `now` was read before the samples were drained, so last_sample_at can be later than it. That
  // counts as fresh too.
  if (t.last_sample_at && (now - *t.last_sample_at < kSampleFresh || now < *t.last_sample_at)) {
    set_posture_supported(t, true, heard);
    return;
  }
  // A capture in progress outlives a silence, while ordinary tracking is closed and turned off
  // below.
  if (t.desk && t.status != status::kCapturing) finish_posture(t);
  // Only headphones without a verdict can be judged unsupported by silence. The wait counts whole
  // seconds, and a later sample still turns the verdict to true.
  if (!t.supported && t.motion_since && std::floor(now - *t.motion_since) >= kSupportWait) {
    set_posture_supported(t, false, heard);
  }
  if (t.status != status::kCapturing) t.status = status::kOff;
}

void handle_command(PostureTracker& t, Msg msg) {
  switch (msg) {
    case Msg::Allow:
      start_motion(t);
      break;
    case Msg::Calibrate:
      // The running segment is queued before its desk is replaced. choose_desk() then leaves the
      // new desk alone because it is calibrating.
      finish_posture(t);
      t.desk = posture::Desk::to_calibrate();
      t.status = status::kCapturing;
      break;
    case Msg::Stop:
      break;
  }
}

// Has a value only while a segment is being tracked, so a leftover desk state is not shown during
// a capture or a silence.
std::optional<posture::SegmentState> posture_code(const PostureTracker& t) {
  if (t.status != status::kTracking || !t.desk || !t.desk->segment_start) return std::nullopt;
  return posture::state_code(t.desk->machine.state);
}

std::optional<std::int64_t> posture_score(const PostureTracker& t) {
  if (!t.desk) return std::nullopt;
  std::optional<double> value = t.desk->machine.score.value();
  if (!value) return std::nullopt;
  return whole(*value);
}

// A value that is not known is left out instead of written as null. The exception is progress,
// which becomes null when it is not finite because JSON has no such number.
json::Value posture_live(const PostureTracker& t) {
  json::Value out = json::Value::object();
  if (t.desk && t.desk->band && *t.desk->band != posture::Grade::none) {
    out["band"] = posture::grade_text(*t.desk->band);
  }
  if (t.desk && t.desk->calibration) {
    out["progress"] = std::isfinite(t.desk->calibration->progress)
                          ? json::Value(t.desk->calibration->progress)
                          : json::Value(nullptr);
    out["restless"] = t.desk->calibration->restless;
  }
  if (auto score = posture_score(t)) out["score"] = *score;
  if (auto code = posture_code(t)) out["state"] = posture::state_text(*code);
  out["status"] = t.status.empty() ? std::string(status::kOff) : t.status;
  return json::sorted(out);
}

json::Value posture_event(const posture::Segment& segment) {
  json::Value out = json::Value::object();
  out["durationSec"] = core::listen::rounded(segment.duration, 10);
  if (segment.score) out["score"] = whole(*segment.score);
  out["session"] = "free";
  out["state"] = posture::state_text(segment.state);
  // from_millis() is used only for instants that can be written; for the others the current wall
  // time stands in.
  const bool writable = segment.started >= kFirstWritable && segment.started <= kLastWritable;
  out["ts"] = core::iso(writable ? from_millis(segment.started) : detail::state().clock.wall());
  out["type"] = "posture";
  return json::sorted(out);
}

}  // namespace kestrova_app::monitor
