/*
 * Runs the agent's worker: each pass checks the version when due, waits a limited time for one
 * job, does the timed work, runs the job and publishes the view. The Sync job leads to begin(),
 * which brings the user record, the owner, the device registration and the monitor's hints up to
 * date. Service calls are made without the state's lock. Code that stores something afterwards
 * compares the generation read before the call, so an answer from an ended session is not saved.
 */
#include "kestrova_app/agent/loop.hpp"

#include <chrono>
#include <map>

#include "kestrova_app/agent/calibration.hpp"
#include "kestrova_app/agent/refresh.hpp"
#include "kestrova_app/agent/view.hpp"
#include "kestrova_app/monitor/state.hpp"

namespace kestrova_app::agent {

namespace json = kestrova_core::json;

namespace {

constexpr std::string_view kDetailPath = "/user/public/1.0/detail";
constexpr std::string_view kHeadphoneListPath = "/headphone/public/1.0/list";
constexpr std::string_view kUserUpdatePath = "/user/public/1.0/update";

// A missing member and a non-object both read as null, so lookups can be chained without checks
// between them.
json::Value member_of(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json::Value(nullptr) : *it;
}

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  json::Value value = member_of(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Read before a service call and compared under the lock after it; a difference means the session
// changed meanwhile.
std::uint64_t generation() {
  AgentState& s = state();
  std::lock_guard guard(s.lock);
  return s.generation;
}

void flush_outbox(bool force) {
  if (auto& flush = state().system.flush_outbox) flush(force);
}

void ensure_socket() {
  if (auto& ensure = state().system.ensure_socket) ensure();
}

// The hints of the headphone list reply: by key, the later entry winning.
monitor::Hints headphone_hints(const Reply& reply) {
  monitor::Hints hints;
  if (!reply || !reply->is_array()) return hints;
  for (const auto& entry : *reply) {
    auto key = text_member(entry, "key");
    // An entry without a text key cannot be filed and is skipped; one without a model or offset is
    // kept with that part empty.
    if (!key) continue;
    monitor::HeadphoneHint hint;
    hint.model = text_member(entry, "model");
    if (json::Value offset = member_of(entry, "offset"); offset.is_number())
      hint.offset = offset.get<double>();
    hints.headphones[*key] = std::move(hint);
  }
  return hints;
}

void call_job(Call job) {
  if (job.path.size() >= kDevicePrefix.size() && job.path.starts_with(kDevicePrefix)) {
    // Indexing by name needs an object, so any other body is replaced before the device's identity
    // is added.
    if (!job.body.is_object()) job.body = json::Value::object();
    job.body["deviceId"] = service().device_id();
    job.body["appVersion"] = kAppVersion;
  }
  auto reply = service().call(job.path, json::sorted(job.body));
  if (!reply) (void)handle_engine_error(std::move(reply).error());
}

// Tells the service about a changed language. Device sessions, records without an id and a
// language already sent are skipped.
void locale_job() {
  const std::uint64_t session = generation();
  const json::Value record = service().user();
  const std::string language = service().language();
  if (member_of(record, "sessionScope") == json::Value("device")) return;
  if (!text_member(record, "id")) return;
  AgentState& s = state();
  {
    std::lock_guard guard(s.lock);
    if (s.saved.locale_sent == language) return;
  }
  json::Value body = json::Value::object();
  // The name and birth date go along unchanged from the user's record, as null where it lacks
  // them.
  body["birthDate"] = member_of(record, "birthDate");
  body["displayName"] = member_of(record, "displayName");
  body["locale"] = language;
  body["username"] = member_of(record, "username");
  auto reply = service().call(kUserUpdatePath, body);
  if (!reply) {
    (void)handle_engine_error(std::move(reply).error());
    return;
  }
  std::lock_guard guard(s.lock);
  if (s.generation != session) return;  // the session ended meanwhile
  // Stores the language that was sent, not the current one, so a change made during the call is
  // still sent by the next job.
  s.saved.locale_sent = language;
  save(s.saved);
}

}  // namespace

// Later steps build on earlier ones: the detail reply supplies the acceptance, that decides the
// owner, and the owner has to be set before the final flush because gate_open() compares it.
void begin() {
  const std::uint64_t session = generation();
  json::Value record = service().user();
  const bool has_id = text_member(record, "id").has_value();
  const json::Value accept = member_of(record, "acceptance");
  // The detail is fetched only for a record with an id whose acceptance is missing or not true. If
  // the call fails, the older record is used below.
  if (has_id && (acceptance(record) != std::optional<bool>(true) || accept.is_null())) {
    auto detail = service().call(kDetailPath, json::Value::object());
    if (detail) {
      service().set_user(*detail);
      record = *detail;
    } else {
      (void)handle_engine_error(std::move(detail).error());
    }
  }
  if (!service().paired()) return;

  AgentState& s = state();
  // A device session counts as consented, so the flag is set here without the page's
  // agent_consent().
  if (member_of(record, "sessionScope") == json::Value("device")) {
    std::lock_guard guard(s.lock);
    if (s.generation == session && !s.saved.consent_seen) {
      s.saved.consent_seen = true;
      save(s.saved);
    }
  }

  if (auto id = text_member(record, "id"); id && acceptance(record) == std::optional<bool>(true)) {
    std::lock_guard guard(s.lock);
    if (s.generation == session) {
      bool activated = false;
      monitor::with_outbox([&](kestrova_core::outbox::Outbox& outbox) {
        activated = outbox.activate(*id).has_value();
      });
      // The owner changes only after the outbox accepted the id. If activation fails for a new
      // user, the old owner stays and gate_open() keeps refusing.
      if (activated && s.saved.owner != *id) {
        s.saved.owner = *id;
        save(s.saved);
      }
    }
  }

  const auto model = monitor::snapshot().heard.model;
  auto registered = service().register_device(model);
  if (!registered) {
    (void)handle_engine_error(std::move(registered).error());
  } else {
    std::optional<monitor::RegisterCalibration> calibration;
    const json::Value c = member_of(*registered, "calibration");
    // Needs both a text model and a numeric offset; with only one of them no calibration is passed
    // on.
    if (auto m = text_member(c, "model"); m && member_of(c, "offset").is_number())
      calibration = monitor::RegisterCalibration{*m, member_of(c, "offset").get<double>()};
    // A failed list call gives empty hints, and the calibration from the registration still
    // reaches the monitor.
    monitor::Hints hints = headphone_hints(service().call(kHeadphoneListPath, json::Value::object()));
    hints.register_calibration = std::move(calibration);
    monitor::set_hints(std::move(hints));
  }

  refresh(true);
  // Sends a calibration left pending by an earlier failed call.
  save_calibration();
  ensure_socket();
  flush_outbox(true);
}

// Runs the one branch that matches the job's type. A new Job type needs its own branch here, since
// without one it compiles and does nothing.
void run_job(Job job) {
  std::visit(
      [](auto&& j) {
        using J = std::decay_t<decltype(j)>;
        if constexpr (std::is_same_v<J, Sync>) begin();
        else if constexpr (std::is_same_v<J, Refresh>) refresh(j.force);
        else if constexpr (std::is_same_v<J, Upload>) flush_outbox(j.force);
        else if constexpr (std::is_same_v<J, Call>) call_job(std::move(j));
        else if constexpr (std::is_same_v<J, Prior>) prior(j.model);
        else if constexpr (std::is_same_v<J, UserUpdate>) locale_job();
        else if constexpr (std::is_same_v<J, CalibrationList>) calibration_list(j.frame_key, j.pair_key);
        else if constexpr (std::is_same_v<J, CalibrationSave>) save_calibration();
      },
      std::move(job));
}

void pass(Loop& loop, const JobWait& wait) {
  AgentState& s = state();
  const bool upgrade = service().take_upgrade();
  double now = s.clocks.uptime();
  if (upgrade || now >= loop.next_version) {
    // Counted from now, not from the missed due time, so a long sleep leads to one check and not a
    // series. The check comes before the pairing test and so also runs unpaired.
    loop.next_version = now + kVersionPeriodSeconds;
    check_version(upgrade);
  }
  // The wait is limited so that the timed work below gets its turn even when no job arrives.
  std::optional<Job> job = wait(kJobWaitSeconds);
  // A job taken while unpaired is dropped here, including the Sync queued by start().
  if (!service().paired()) return;

  // Read again because the wait may have used up several seconds.
  now = s.clocks.uptime();
  if (now >= loop.next_refresh) {
    loop.next_refresh = now + kRefreshPeriodSeconds;
    refresh(false);
  }
  bool resume_upload = false;
  {
    std::lock_guard guard(s.lock);
    // Only the decision is made under the lock; the flush itself runs after its release.
    resume_upload = s.upload_retry_at && now >= *s.upload_retry_at;
  }
  if (resume_upload) flush_outbox(false);
  // Runs after the timed refresh, so an unforced Refresh job taken in the same pass usually falls
  // within the spacing and does nothing.
  if (job) run_job(std::move(*job));
  emit();
}

void work_loop(kestrova_core::Receiver<Job> jobs) {
  Loop loop = Loop::starting(state().clocks.uptime());
  for (;;)
    pass(loop, [&](double seconds) { return jobs.receive_for(std::chrono::duration<double>(seconds)); });
}

}  // namespace kestrova_app::agent
