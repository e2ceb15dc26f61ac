/*
 * Surrounds the monitor with a recording host, a hand-moved clock and a fake audio output, and
 * resets the process-wide monitor between tests. The monitor calls the host, which records what it
 * is asked under its own lock; the test reads copies back through the getters. A test calls
 * monitor_env() first: it installs the monitor once, waits for a running report, then restores the
 * shared state. pending_lines() relies on the folder set up there.
 */
#include "support/monitor_fakes.hpp"

#include <chrono>
#include <fstream>

#include "../../app/src/monitor/internal.hpp"
#include "kestrova_core/outbox/outbox.hpp"
#include "support/fake_motion.hpp"
#include "support/fake_properties.hpp"
#include "support/json_lines.hpp"
#include "support/temp_dir.hpp"

namespace kestrova_test {

namespace json = kestrova_core::json;
namespace listen = kestrova_core::listen;
namespace monitor = kestrova_app::monitor;

// The pending file is read before the lock is taken, so other threads are not held up by file
// reading. With 3 lines waiting, a forced upload is recorded as "upload force after 3 lines".
void FakeMonitorHost::queue_upload(bool force) {
  // A forced upload says how many lines were queued when it was asked for: those go up with it.
  const std::string job = force ? "upload force after " + std::to_string(pending_lines().size()) + " lines" : "upload";
  std::lock_guard guard(lock_);
  jobs_.push_back(job);
}

void FakeMonitorHost::queue_call(std::string path, json::Value body) {
  std::lock_guard guard(lock_);
  jobs_.push_back("call " + path + " " + json::dump(body));
}

void FakeMonitorHost::queue_prior(std::string model) {
  std::lock_guard guard(lock_);
  jobs_.push_back("prior " + model);
}

// The second key is not recorded, so a test can check only the frame key.
void FakeMonitorHost::queue_calibration_list(std::string frame_key, std::string) {
  std::lock_guard guard(lock_);
  jobs_.push_back("calibrationList " + frame_key);
}

void FakeMonitorHost::queue_calibration_save() {
  std::lock_guard guard(lock_);
  jobs_.push_back("calibrationSave");
}

void FakeMonitorHost::emit() {
  std::lock_guard guard(lock_);
  ++emits_;
}

void FakeMonitorHost::notify_nudge() {
  std::lock_guard guard(lock_);
  ++nudges_;
}

FakeMonitorHost::Reply FakeMonitorHost::call(std::string path, json::Value body) {
  {
    // The body is recorded before the answer is computed, so a report counts as soon as it is
    // sent. The lock is released before `answer` runs: the mutex is not recursive, and a script
    // that calls reports() or jobs() would otherwise deadlock.
    std::lock_guard guard(lock_);
    reports_.push_back(body);
  }
  Reply reply = answer ? answer(path, body) : Reply(json::Value::object());
  return reply;
}

void FakeMonitorHost::handle_engine_error(const kestrova_app::engine::EngineError& error) {
  std::lock_guard guard(lock_);
  errors_.push_back(error);
}

std::vector<std::string> FakeMonitorHost::jobs() const {
  std::lock_guard guard(lock_);
  return jobs_;
}

std::vector<json::Value> FakeMonitorHost::reports() const {
  std::lock_guard guard(lock_);
  return reports_;
}

int FakeMonitorHost::emits() const {
  std::lock_guard guard(lock_);
  return emits_;
}

int FakeMonitorHost::nudges() const {
  std::lock_guard guard(lock_);
  return nudges_;
}

std::vector<kestrova_app::engine::EngineError> FakeMonitorHost::errors() const {
  std::lock_guard guard(lock_);
  return errors_;
}

// Needs both conditions: enough bodies recorded and no report in flight. The count alone is not
// enough, because call() records a body before its reply has been handled. Gives false after 30
// seconds.
bool FakeMonitorHost::wait_reports_done(std::size_t count) const {
  // The report thread clears the in-flight flag as its very last step.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard guard(lock_);
      if (reports_.size() >= count && !monitor::detail::state().live_in_flight.load()) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

void FakeMonitorHost::clear() {
  std::lock_guard guard(lock_);
  jobs_.clear();
  reports_.clear();
  errors_.clear();
  emits_ = 0;
  nudges_ = 0;
  gate = false;
  visible = false;
  member_record = nullptr;
  answer = nullptr;
}

double FakeClock::uptime() {
  std::lock_guard guard(lock_);
  return uptime_;
}

kestrova_core::TimeStamp FakeClock::wall() {
  std::lock_guard guard(lock_);
  // Splits one nanosecond count into whole seconds and the rest: 1'765'000'000'500'000'000 becomes
  // 1'765'000'000 seconds and 500'000'000 nanoseconds.
  return {wall_nanos_ / 1'000'000'000, std::int32_t(wall_nanos_ % 1'000'000'000)};
}

void FakeClock::advance(double seconds) {
  std::lock_guard guard(lock_);
  uptime_ += seconds;
  // Fractions of a nanosecond are cut off; advancing by 0.25 adds 250'000'000.
  wall_nanos_ += std::int64_t(seconds * 1e9);
}

void FakeClock::set(double uptime, kestrova_core::TimeStamp wall) {
  std::lock_guard guard(lock_);
  uptime_ = uptime;
  wall_nanos_ = wall.seconds * 1'000'000'000 + wall.nanos;
}

void set_output(const std::optional<FakeOutput>& output) {
  using listen::PropertyAddress;
  // Each output reuses this one device id, so a second call changes the same device's properties
  // instead of adding a device.
  constexpr listen::ObjectId kDevice = 0x51;
  const PropertyAddress default_output{listen::kDefaultOutputDevice, listen::kScopeGlobal, 0};
  const PropertyAddress uid{listen::kDeviceUid, listen::kScopeGlobal, 0};
  const PropertyAddress name{listen::kObjectName, listen::kScopeGlobal, 0};
  const PropertyAddress transport{listen::kTransportType, listen::kScopeGlobal, 0};
  const PropertyAddress volume{listen::kVirtualMainVolume, listen::kScopeOutput, 0};
  const PropertyAddress mute{listen::kMute, listen::kScopeOutput, 0};
  const PropertyAddress running{listen::kRunningSomewhere, listen::kScopeGlobal, 0};
  FakePropertyTable& table = installed_fake_properties();
  if (!output) {
    // Only the link from the system object goes. The device's own properties stay in the table
    // until the next output overwrites or removes them.
    table.remove(listen::kSystemObject, default_output);
    return;
  }
  table.set_u32(listen::kSystemObject, default_output, kDevice);
  // A missing uid or name is removed, not skipped, so that the value of an earlier output does not
  // linger.
  if (output->uid) table.set_text(kDevice, uid, *output->uid); else table.remove(kDevice, uid);
  if (output->name) table.set_text(kDevice, name, *output->name); else table.remove(kDevice, name);
  table.set_u32(kDevice, transport, output->transport);
  table.set_f32(kDevice, volume, output->volume);
  table.set_u32(kDevice, mute, output->muted ? 1 : 0);
  table.set_u32(kDevice, running, output->running ? 1 : 0);
}

// Works once per monitor_env() call: the optional is emptied here, and dereferencing it again
// before the next reset is undefined.
kestrova_core::Receiver<monitor::Msg> MonitorEnv::take_receiver() {
  auto r = std::move(*receiver);
  receiver.reset();
  return r;
}

namespace {
MonitorEnv* g_env = nullptr;
}  // namespace

MonitorEnv& monitor_env() {
  // Removed when the process exits; the state itself is never torn down.
  static TempDir folder;
  // The environment is allocated once and never deleted, because the installed monitor and the
  // outbox's time callback go on using its host and clock.
  static MonitorEnv* env = [] {
    auto* e = new MonitorEnv();
    e->folder = folder.path();
    g_env = e;
    auto outbox = kestrova_core::outbox::Outbox::open(e->folder / "outbox",
                                                     [e] { return e->clock.wall(); });
    e->receiver.emplace(
        monitor::install(kestrova_app::agent::StateFile(e->folder / monitor::kSavedFile), monitor::Saved{},
                         std::move(outbox), e->host, e->clock));
    return e;
  }();
  auto& s = monitor::detail::state();
  // A report of the previous test may still be on its way.
  while (s.live_in_flight.load()) std::this_thread::yield();
  // Cleared only after the wait above: call() reads `answer` without the lock, so replacing it
  // while a report thread is running would be a data race.
  env->host.clear();
  env->clock.set(1000, {1'765'000'000, 0});
  {
    // A new channel is made for each test, as the previous receiver may have been taken and may
    // still hold unread messages. The sender is swapped under the command lock.
    auto [sender, receiver] = kestrova_core::channel<monitor::Msg>();
    std::lock_guard guard(s.command_lock);
    s.sender = std::move(sender);
    env->receiver.emplace(std::move(receiver));
  }
  monitor::with_saved([](monitor::Saved& saved) { saved = monitor::Saved{}; });
  monitor::with_outbox([](kestrova_core::outbox::Outbox& o) { o.clear(); });
  monitor::set_hints(std::nullopt);
  monitor::reset_live();
  {
    std::lock_guard guard(s.demand_lock);
    s.demand = monitor::LiveDemand{};
  }
  // Comes after the resets above, so a file written by them would go too. When there is no file,
  // remove just returns false.
  std::filesystem::remove(env->folder / monitor::kSavedFile);
  set_output(std::nullopt);
  installed_fake_motion().set_status(
      kestrova_core::posture::motion::AuthorizationStatus::not_determined);
  return *env;
}

// Reads the file afresh on each call. monitor_env() must have run before, since g_env is null
// until then.
std::vector<json::Value> pending_lines() {
  return json_lines(g_env->folder / "outbox" / std::string(kestrova_core::outbox::kPendingFile));
}

}  // namespace kestrova_test
