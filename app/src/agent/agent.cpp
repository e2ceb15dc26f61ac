/*
 * Sets up the agent's process-wide state and gives other threads the ways to hand it work and
 * publish its view. start() has to run before state() or save(), which need the installed state,
 * while queue() and emit() do nothing until then. Work travels as Job values through a channel to
 * a single receiver, read by work_loop() or handed back to the caller. Results come out through
 * emit(), which builds the view, refreshes the tray and tells the page only about a change.
 */
#include "kestrova_app/agent/agent.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include "kestrova_app/agent/loop.hpp"
#include "kestrova_app/agent/view.hpp"
#include "kestrova_app/monitor/saved.hpp"
#include "kestrova_app/monitor/state.hpp"
#include "kestrova_app/monitor/upload.hpp"
#include "kestrova_app/realtime/session.hpp"
#include "kestrova_app/tray/tray.hpp"
#include "kestrova_core/login/login.hpp"
#include "kestrova_core/os/imp.hpp"
#include "kestrova_core/outbox/outbox.hpp"
#include "kestrova_core/panic.hpp"
#include "host.hpp"

namespace kestrova_app::agent {

namespace json = kestrova_core::json;

namespace {

constexpr std::string_view kSpawnFailed = "failed to spawn thread";
constexpr std::string_view kOutboxFolder = "outbox";

// Installed once and never destroyed: detached threads use them until the process ends.
std::atomic<AgentState*> installed_state{nullptr};
// Null until start() runs; service() then answers with the engine's adapter instead.
std::atomic<Service*> installed_service{nullptr};

}  // namespace

System system_services() {
  System system;
  system.notifications = [] { return kestrova_core::os::imp::notifications(); };
  system.login_enabled = [] { return kestrova_core::login::enabled(); };
  system.login_set = [](bool on) { return kestrova_core::login::set(on); };
  system.flush_outbox = [](bool force) { upload::flush_outbox(force); };
  system.ensure_socket = [] { realtime::ensure_socket(); };
  return system;
}

bool installed() { return installed_state.load(std::memory_order_acquire) != nullptr; }

// Panics before start(), so code that may run earlier has to ask installed() first.
AgentState& state() {
  AgentState* s = installed_state.load(std::memory_order_acquire);
  if (!s) kestrova_core::panic(kNotStarted);
  return *s;
}

Service& service() {
  Service* s = installed_service.load(std::memory_order_acquire);
  return s ? *s : engine_service();
}

std::optional<kestrova_core::Receiver<Job>> start(const run::ApplicationHandle& app,
                                                 std::filesystem::path data_folder,
                                                 Options options) {
  // Stored before the state: a thread that sees the state through its acquire load also sees this
  // service.
  installed_service.store(options.service ? options.service : &engine_service(), std::memory_order_release);
  auto [sender, receiver] = kestrova_core::channel<Job>();
  auto* s = new AgentState(app, data_folder / kSavedFile, std::move(options.clocks), std::move(sender));
  s->system = std::move(options.system);
  // The state is still private to this thread here, so these fields are filled without taking its
  // lock.
  s->saved = load_saved(s->saved_file);
  s->login = s->system.login_enabled && s->system.login_enabled();
  installed_state.store(s, std::memory_order_release);

  StateFile monitor_file(data_folder / monitor::kSavedFile);
  auto monitor_saved = monitor::load_saved(monitor_file);
  auto outbox = kestrova_core::outbox::Outbox::open(data_folder / kOutboxFolder);
  monitor::Clock& clock = options.monitor_clock ? *options.monitor_clock : monitor::system_clock();
  // The monitor comes after the published state because its host reaches the agent through it; an
  // earlier callback would find the gate closed and its jobs dropped.
  auto commands = monitor::install(std::move(monitor_file), std::move(monitor_saved), std::move(outbox),
                                   monitor_host(), clock);

  std::optional<kestrova_core::Receiver<Job>> handed_back;
  if (options.threads) {
    monitor::spawn_thread(std::move(commands));
    try {
      std::thread([jobs = std::move(receiver)]() mutable {
        kestrova_core::guard_thread([&] { work_loop(std::move(jobs)); });
      }).detach();
    } catch (const std::system_error&) {
      kestrova_core::abort_with_line(kSpawnFailed);
    }
  } else {
    // Without threads the caller owns the receiver and has to take the jobs itself; with threads
    // the returned optional is empty.
    handed_back.emplace(std::move(receiver));
  }
  // Makes the worker run begin(). The channel holds the job until a receiver takes it, so this
  // also works without threads.
  queue(Sync{});
  return handed_back;
}

void queue(Job job) {
  AgentState* s = installed_state.load(std::memory_order_acquire);
  if (!s) return;
  std::lock_guard guard(s->sender_lock);
  (void)s->jobs.send(std::move(job));
}

json::Value me() { return service().user(); }

// Takes no lock itself: callers hold the state's lock, so the file follows the order of the
// changes. A failed write is ignored and the value in memory stays.
void save(const Saved& saved) { (void)write_saved(state().saved_file, saved); }

// Takes the state's lock on its own, so callers release that lock first.
void emit() {
  AgentState* s = installed_state.load(std::memory_order_acquire);
  if (!s) return;
  // Held from building to posting, so views reach the tray and the page in the order they
  // were built.
  std::lock_guard ordered(s->emit_lock);
  json::Value current = view();
  // The tray is refreshed even when the view turns out unchanged, with labels in the language of
  // this moment.
  tray::refresh(s->app, current, tray::labels(service().language()));
  {
    std::lock_guard guard(s->lock);
    if (json::strict_equal(current, s->last_view)) return;
    s->last_view = current;
  }
  // Written once for a changed view; the shell hands this text to every listener.
  (void)s->app.emit_text("agent", json::dump(current));
}

}  // namespace kestrova_app::agent
