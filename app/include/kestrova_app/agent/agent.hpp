// The agent: the part of the application that keeps this computer in step with the service.
//
// It holds what the page must show about the pairing and the member, runs all of its service
// work on one thread of its own (the agent thread, fed by `queue`), persists its small record
// in agent.json and publishes the view (`emit`). `start` runs once during the shell's setup,
// after the engine is installed: it reads the state files, installs the agent and monitor
// states, starts the monitor and agent threads and queues the first sync.
//
// Locks, in the only order they may nest: the emit mutex, then the agent lock, then any lock
// of the monitor state or the engine's state lock. The job-sender lock is independent of all
// of them. No agent lock is held across a service call or a call of `emit`.
//
//   agent::queue(agent::Refresh{.force = true});
//   agent::emit();
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrova_app/agent/saved.hpp"
#include "kestrova_app/agent/service.hpp"
#include "kestrova_app/config/context.hpp"
#include "kestrova_app/engine/error.hpp"
#include "kestrova_app/monitor/host.hpp"
#include "kestrova_app/run/application.hpp"
#include "kestrova_core/channel.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_app::agent {

inline constexpr std::string_view kTarget = "kestrova_app::agent";
// Stopping message of a use before `start`.
inline constexpr std::string_view kNotStarted = "agent::start runs in setup";
// The application version sent with device calls.
inline const std::string_view& kAppVersion = config::kVersion;

// ---- Jobs for the agent thread, in declaration order ----

// Full synchronisation with the service (`begin`).
struct Sync {};
// `refresh` with `force`.
struct Refresh { bool force = false; };
// `flush_outbox` with `force`.
struct Upload { bool force = false; };
// One service call; bodies of "/device/" paths get `deviceId` and `appVersion`.
struct Call {
  std::string path;
  kestrova_core::json::Value body = kestrova_core::json::Value::object();
};
// The service's level offset for a headphone model.
struct Prior { std::string model; };
// Sends the page language as the member's locale when it changed.
struct UserUpdate {};
// Fetches the stored posture calibrations and adopts the one for these headphones.
struct CalibrationList {
  std::string frame_key;  // key of the headphones' frame in monitor.json
  std::string pair_key;   // the headphones' pairing key, as the service lists it
};
// Uploads the calibration waiting in the monitor state.
struct CalibrationSave {};

using Job = std::variant<Sync, Refresh, Upload, Call, Prior, UserUpdate, CalibrationList,
                         CalibrationSave>;

// ---- The process-wide state ----

// Clocks the agent reads: uptime (seconds of waking time, for periods and retry times) and the
// wall clock (stored and sent times).
struct Clocks {
  std::function<double()> uptime = kestrova_core::uptime_now;
  std::function<kestrova_core::TimeStamp()> wall = kestrova_core::wall_now;
};

// What the agent asks of the system besides the service: the notification permission and the
// launch-at-login item.
struct System {
  std::function<std::optional<bool>()> notifications;
  std::function<bool()> login_enabled;
  std::function<kestrova_core::Result<void>(bool on)> login_set;
  // Background work the upload and realtime modules do for the agent: one outbox upload run,
  // and starting the realtime thread when the device is paired and none runs.
  std::function<void(bool force)> flush_outbox;
  std::function<void()> ensure_socket;
};

struct AgentState {
  AgentState(run::ApplicationHandle app, std::filesystem::path saved_path, Clocks clocks,
             kestrova_core::Sender<Job> jobs)
      : app(std::move(app)), saved_file(std::move(saved_path)), clocks(std::move(clocks)),
        jobs(std::move(jobs)) {}

  const run::ApplicationHandle app;
  StateFile saved_file;  // data folder + "agent.json"; loaded and written under the agent lock
  const Clocks clocks;
  System system;

  // Serialises building, comparing and publishing the view (and the tray refresh), so an
  // older view is never published after a newer one. Taken before the agent lock.
  std::mutex emit_lock;

  // The agent lock: guards every field down to `generation`.
  std::mutex lock;
  Saved saved;
  kestrova_core::json::Value last_view;  // the last view sent as event "agent" (null before)
  std::deque<std::string> alerts;       // alert ids already notified, oldest first
  std::deque<double> upload_times;      // uptime of recent batch posts
  std::optional<double> upload_retry_at;  // uptime of the next unforced upload run
  std::optional<double> upload_limited_until;  // uptime before which no run posts (a 429)
  std::uint32_t upload_failures = 0;    // failed upload runs in a row
  std::optional<double> last_refresh;   // uptime at which the last refresh began
  kestrova_core::json::Value summary;   // last listening-summary content, or null
  kestrova_core::json::Value update;    // the update notice, or null
  kestrova_core::json::Value holder;    // the account that holds this device, or null
  std::optional<kestrova_core::json::Value> error;  // the last engine error with a status
  bool removed = false;                 // the session was ended by the service's word
  bool socket = false;                  // the realtime socket is up
  bool login = false;                   // launch at login is on
  std::optional<bool> notifications;    // system notification permission; none: unknown
  // Advanced whenever a session begins (pairing) or ends (`ended`). Work that read the
  // session captures it before its service call and drops its result when it changed, so
  // nothing of an ended session reaches the record of the next one.
  std::uint64_t generation = 0;

  // The job sender and its own lock.
  std::mutex sender_lock;
  kestrova_core::Sender<Job> jobs;

  std::atomic<bool> socket_thread{false};  // a realtime thread exists
  std::atomic<bool> page_visible{false};   // the page last said it is visible
};

// Whether `start` (or `install`) has installed the state.
bool installed();
// The installed state; stops the process with kNotStarted before that.
AgentState& state();

// The system's own: os::imp and login, and the upload and realtime modules.
System system_services();

// What `start` is given besides the application and the data folder.
struct Options {
  Clocks clocks;
  // The engine; null: the installed engine. Must live for the rest of the process.
  Service* service = nullptr;
  // The monitor thread's clock; null: the system's. Must live for the rest of the process.
  monitor::Clock* monitor_clock = nullptr;
  System system = system_services();
  // Start the monitor and agent threads. Tests that drive passes themselves turn it off
  // and take the job receiver from `start`'s result.
  bool threads = true;
};

// Reads agent.json and monitor.json from `data_folder`, installs the agent and monitor states,
// opens the outbox in data_folder/outbox, starts the monitor thread and the agent thread and
// queues a `Sync`. Runs once, on the main thread, after the engine is installed. Without
// threads, the receiving end of the job queue is handed back for the caller to run passes on.
std::optional<kestrova_core::Receiver<Job>> start(const run::ApplicationHandle& app,
                                                 std::filesystem::path data_folder,
                                                 Options options);

// Queues a job for the agent thread; jobs run one at a time in queuing order. Any thread, any
// lock held. Before `start` the job is dropped.
void queue(Job job);

// A copy of the signed-in member's record, or null without a session. Takes no agent lock.
kestrova_core::json::Value me();

// The engine as the agent uses it: the one given to `start`, else the installed engine.
Service& service();

// The installed engine behind the `Service` interface; its calls stop the process with
// "engine::init runs in setup" while no engine is installed.
Service& engine_service();

// Writes `saved` to agent.json. The caller holds the agent lock for the whole call; a failed
// write is dropped.
void save(const Saved& saved);

// ---- Entry points other modules call (defined in their own files) ----

// Publishes the view: refreshes the tray on every call and sends event "agent" when the view
// differs from the last one sent. Any thread; does nothing before `start`.
void emit();

// Records a failed background service call for the page, ends the session when the service
// says it is no longer valid, emits, and hands the error back. Such an ending error that
// arrives once the session is already gone (the member unpaired or withdrew meanwhile) is
// neither recorded nor acted upon.
engine::EngineError handle_engine_error(engine::EngineError error);

// Brings the computer back to the unpaired state after the session is gone. Must not be
// called with the agent lock held. Does not emit.
void ended();

}  // namespace kestrova_app::agent
