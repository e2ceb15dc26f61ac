/*
 * Holds the one process-wide monitor state and hands out access to it. install() must run once
 * before anything else here except installed(). Each part of the state has its own lock, held just
 * long enough to copy or change it, and the host is called after the lock is released. Commands
 * reach the monitor thread through a channel, and two counters let stop_and_wait() learn when its
 * stop has been carried out.
 */
#include "kestrova_app/monitor/state.hpp"

#include <algorithm>
#include <chrono>

#include "internal.hpp"
#include "kestrova_core/panic.hpp"

namespace kestrova_app::monitor {

namespace core = kestrova_core;
using detail::MonitorState;

namespace {

std::atomic<MonitorState*> g_state{nullptr};

// How long a session's end waits for the monitor thread to close its period.
constexpr auto kStopWait = std::chrono::seconds(5);
// The longest fast-pace deadline after a demand.
constexpr std::int64_t kLongestDemandSeconds = 90;

}  // namespace

namespace detail {

// The acquire load pairs with the exchange in install(), so a thread that sees the pointer also
// sees the finished object.
MonitorState& state() {
  MonitorState* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) core::panic(kNotInstalled);
  return *s;
}

// To be read before the channel is drained. Stops are counted and sent under one lock, so each
// stop counted here is already in the channel.
std::uint64_t stops_sent_before_drain() {
  MonitorState& s = state();
  std::lock_guard guard(s.command_lock);
  return s.stops_sent;
}

void stops_carried_out(std::uint64_t sent) {
  MonitorState& s = state();
  {
    std::lock_guard guard(s.command_lock);
    // The maximum keeps the count from going back when an older number is reported late.
    s.stops_done = std::max(s.stops_done, sent);
  }
  s.stop_done.notify_all();
}

}  // namespace detail

core::Receiver<Msg> install(agent::StateFile file, Saved saved, core::outbox::Outbox outbox, Host& host,
                            Clock& clock) {
  auto [sender, receiver] = core::channel<Msg>();
  // Process-wide and never torn down: worker threads may still read it while the process exits.
  auto* s = new MonitorState(std::move(file), std::move(saved), std::move(outbox), std::move(sender), host, clock);
  MonitorState* expected = nullptr;
  // The exchange succeeds for one caller; a second install frees its own state and panics.
  if (!g_state.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) {
    delete s;
    core::panic("monitor state installed twice");
  }
  return std::move(receiver);
}

bool installed() { return g_state.load(std::memory_order_acquire) != nullptr; }

void send_command(Msg msg) {
  MonitorState& s = detail::state();
  {
    std::lock_guard guard(s.command_lock);
    // Counted under the same lock as the send: after the third stop the count is 3, and its waiter
    // leaves once stops_done reaches 3.
    if (msg == Msg::Stop) ++s.stops_sent;
    s.sender.send(msg);
  }
  if (msg == Msg::Stop) s.clock.wake();
}

void stop_and_wait() {
  MonitorState& s = detail::state();
  send_command(Msg::Stop);
  std::unique_lock guard(s.command_lock);
  // With no monitor thread nobody would answer, and the monitor thread itself would be waiting for
  // its own work.
  if (!s.thread_running.load() || std::this_thread::get_id() == s.thread_id) return;
  const std::uint64_t target = s.stops_sent;
  // Gives up after kStopWait and does not tell the caller which of the two happened.
  s.stop_done.wait_for(guard, kStopWait, [&] { return s.stops_done >= target; });
}

LiveState snapshot() {
  MonitorState& s = detail::state();
  std::lock_guard guard(s.live_lock);
  return s.live;
}

// The host hears of changes alone, the first answer included.
void set_online(bool answered) {
  MonitorState& s = detail::state();
  std::optional<bool> old;
  {
    std::lock_guard guard(s.live_lock);
    old = s.live.online;
    s.live.online = answered;
  }
  if (!old || *old != answered) s.host.emit();
}

void reset_live() {
  MonitorState& s = detail::state();
  std::lock_guard guard(s.live_lock);
  s.live = LiveState{};
}

// `f` runs under saved_lock and must not call save(), which takes save_mutex first and saved_lock
// second.
void with_saved(const std::function<void(Saved&)>& f) {
  MonitorState& s = detail::state();
  std::lock_guard guard(s.saved_lock);
  f(s.saved);
}

void with_outbox(const std::function<void(core::outbox::Outbox&)>& f) {
  MonitorState& s = detail::state();
  std::lock_guard guard(s.outbox_lock);
  f(s.outbox);
}

void set_hints(std::optional<Hints> hints) {
  MonitorState& s = detail::state();
  std::lock_guard guard(s.hints_lock);
  s.hints = std::move(hints);
}

std::optional<Hints> hints() {
  MonitorState& s = detail::state();
  std::lock_guard guard(s.hints_lock);
  return s.hints;
}

core::Result<void> save() {
  MonitorState& s = detail::state();
  // Held over both the dump and the write, so an older text cannot land after a newer one.
  // saved_lock covers just the dump, so changes need not wait for the disk.
  std::lock_guard write_guard(s.save_mutex);
  std::string text;
  {
    std::lock_guard guard(s.saved_lock);
    text = core::json::dump(to_json(s.saved));
  }
  return core::with_context(s.file.write(text), "saving monitor.json");
}

void live_demand(bool active, std::optional<core::TimeStamp> expires_at,
                 std::optional<std::uint64_t> generation) {
  MonitorState& s = detail::state();
  std::lock_guard guard(s.demand_lock);
  // A caller that passes a generation is ignored once another demand has been accepted since it
  // read that number.
  if (generation && *generation != s.demand.generation) return;
  ++s.demand.generation;
  s.demand.seen = true;
  s.demand.deadline.reset();
  if (!expires_at) return;
  // Whole Unix seconds of both instants, so an expiry within the current second has passed.
  const std::int64_t remaining = expires_at->seconds - s.clock.wall().seconds;
  // An expiry 300 s away gives a deadline 90 s from now; one 0 s away leaves none.
  if (active && remaining > 0) {
    s.demand.deadline = s.clock.uptime() + double(std::min(remaining, kLongestDemandSeconds));
  }
}

LiveDemand demand() {
  MonitorState& s = detail::state();
  std::lock_guard guard(s.demand_lock);
  return s.demand;
}

}  // namespace kestrova_app::monitor
