/*
 * Decides on each sampling pass whether a live report is due, builds its JSON body and hands it to
 * a detached report thread, so that sampling does not wait for the host call. send_live is the way
 * in; live_in_flight keeps it from handing over a report while another is running. The reply
 * updates the demand, which live_due reads on later passes.
 */
#include "kestrova_app/monitor/live.hpp"

#include <cmath>
#include <thread>

#include "internal.hpp"
#include "kestrova_core/listen/volume_sample.hpp"
#include "kestrova_core/panic.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_app::monitor {

namespace core = kestrova_core;
namespace json = kestrova_core::json;
namespace listen = kestrova_core::listen;
namespace posture = kestrova_core::posture;

namespace {

// Clears the in-flight flag however the report thread ends.
struct InFlightGuard {
  std::atomic<bool>& flag;
  ~InFlightGuard() { flag.store(false); }
};

void report(json::Value body, std::uint64_t generation) {
  auto& state = detail::state();
  // Declared before the call, so the flag clears after the reply has been applied, or when an
  // exception unwinds.
  InFlightGuard guard{state.live_in_flight};
  auto reply = state.host.call(std::string(kLivePath), std::move(body));
  if (reply) {
    apply_live_reply(*reply, generation);
    set_online(true);
  } else {
    // A failed call with a nonzero status still counts as online; status 0 counts as offline.
    set_online(reply.error().status != 0);
    state.host.handle_engine_error(reply.error());
  }
}

// The report thread: waits for a job and runs it, for the rest of the process. A report that
// panics ends only itself; the flag guard has cleared the in-flight flag.
[[noreturn]] void report_loop() {
  auto& state = detail::state();
  for (;;) {
    detail::ReportJob job;
    {
      std::unique_lock guard(state.report_lock);
      state.report_ready.wait(guard, [&] { return state.report_job.has_value(); });
      // The job is moved out under the lock but run outside it, so start_report is not held up by
      // a slow call.
      job = std::move(*state.report_job);
      state.report_job.reset();
    }
    core::guard_thread([&] { report(std::move(job.body), job.generation); });
  }
}

// Hands a report to the report thread, starting it the first time.
void start_report(json::Value body, std::uint64_t generation) {
  auto& state = detail::state();
  // Set before the job is posted: set afterwards, a quick report could clear the flag first and
  // leave it true, which would stop live reports for good.
  state.live_in_flight.store(true);
  {
    std::lock_guard guard(state.report_lock);
    state.report_job = detail::ReportJob{std::move(body), generation};
    if (!state.report_thread_started) {
      try {
        std::thread([] { report_loop(); }).detach();
      } catch (const std::system_error&) {
        core::panic("failed to spawn thread");
      }
      state.report_thread_started = true;
    }
  }
  state.report_ready.notify_one();
}

}  // namespace

LiveValues live_values(const SamplingState& st) {
  LiveValues v;
  v.connected = st.heard.headphones();
  v.estimate = level_estimate(st.heard);
  v.listening = v.estimate && v.connected && st.heard.running && !st.heard.muted &&
                st.heard.volume > kPlayingVolume;
  v.posture_code = posture_code(st.tracker);
  return v;
}

bool live_due(const std::optional<LastReport>& last, const LiveValues& v, const LiveDemand& demand,
              double now) {
  // The first report needs connected headphones. Later a disconnect is reported once, as a change
  // from the last report; after that both sides are disconnected and nothing more is due.
  if (!last) return v.connected;
  if (!v.connected && !last->connected) return false;
  double interval = kSteadyInterval;
  if (v.listening != last->listening || v.connected != last->connected) {
    interval = kChangeInterval;
  } else if (v.listening && std::fabs(v.estimate->db - last->db) >= kLevelChange) {
    interval = kChangeInterval;
  } else if (v.posture_code != last->posture_code) {
    interval = kChangeInterval;
  }
  // Once a demand has been seen and has no deadline or a passed one, this interval replaces the
  // others, even for a change.
  if (demand.seen && (!demand.deadline || *demand.deadline <= now)) interval = kDemandEndedInterval;
  if (now < last->sent_at) return false;
  // Whole seconds count: with an interval of 2.5, 2.9 elapsed seconds are not enough and 3.0 are.
  return std::floor(now - last->sent_at) >= interval;
}

json::Value live_body(const SamplingState& st, const LiveValues& v) {
  auto& state = detail::state();
  json::Value device = json::Value::object();
  device["appState"] = state.host.page_visible() ? "foreground" : "background";
  device["connected"] = v.connected;
  json::Value body = json::Value::object();
  body["device"] = std::move(device);
  body["deviceId"] = state.host.device_id();
  if (v.posture_code) {
    json::Value p = json::Value::object();
    if (auto score = posture_score(st.tracker)) p["score"] = *score;
    p["session"] = "free";
    p["state"] = posture::state_text(*v.posture_code);
    body["posture"] = std::move(p);
  }
  body["ts"] = core::iso(state.clock.wall());
  if (v.listening) {
    const double db = v.estimate->db;
    json::Value volume = json::Value::object();
    if (st.heard.model) volume["airpodsModel"] = *st.heard.model;
    volume["dbEst"] = listen::rounded(db, 10);
    volume["dbHigh"] = listen::rounded(db + listen::kLevelBandDb, 10);
    volume["dbLow"] = listen::rounded(db - listen::kLevelBandDb, 10);
    volume["route"] = listen::route_text(st.heard.route);
    volume["source"] = "estimate";
    volume["volume"] = listen::rounded(st.heard.volume, 1000);
    body["volume"] = std::move(volume);
  }
  return json::sorted(body);
}

// A reply without a demand object leaves the demand as it was. Within one, a missing or
// non-boolean "active" counts as false, and an "expiresAt" that is not a string gives no expiry.
void apply_live_reply(const json::Value& content, std::uint64_t generation) {
  if (!content.is_object()) return;
  auto it = content.find("demand");
  if (it == content.end() || !it->is_object()) return;
  std::optional<core::TimeStamp> expires;
  auto e = it->find("expiresAt");
  if (e != it->end() && e->is_string()) expires = core::parse_rfc3339(e->get_ref<const std::string&>());
  auto a = it->find("active");
  const bool active = a != it->end() && a->is_boolean() && a->get<bool>();
  live_demand(active, expires, generation);
}

void send_live(SamplingState& st) {
  auto& state = detail::state();
  if (state.live_in_flight.load()) return;
  const LiveValues v = live_values(st);
  const double now = state.clock.uptime();
  if (!live_due(st.last_report, v, demand(), now)) return;
  // Recorded before the call is made, so a report that fails also waits out the interval before
  // the next one.
  st.last_report = LastReport{.listening = v.listening,
                              .db = v.estimate ? v.estimate->db : 0.0,
                              .connected = v.connected,
                              .posture_code = v.posture_code,
                              .sent_at = now};
  json::Value body = live_body(st, v);
  start_report(std::move(body), demand().generation);
}

}  // namespace kestrova_app::monitor
