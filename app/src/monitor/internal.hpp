// The monitor state as the monitor's own sources reach it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "kestrova_app/monitor/state.hpp"

namespace kestrova_app::monitor::detail {

// A live report handed to the report thread.
struct ReportJob {
  kestrova_core::json::Value body;
  std::uint64_t generation = 0;
};

struct MonitorState {
  MonitorState(agent::StateFile file, Saved saved, kestrova_core::outbox::Outbox outbox,
               kestrova_core::Sender<Msg> sender, Host& host, Clock& clock)
      : file(std::move(file)),
        saved(std::move(saved)),
        outbox(std::move(outbox)),
        sender(std::move(sender)),
        host(host),
        clock(clock) {}

  std::mutex save_mutex;  // serialises monitor.json writes; taken before saved_lock
  agent::StateFile file;  // monitor.json, written under save_mutex

  std::mutex saved_lock;
  Saved saved;

  std::mutex outbox_lock;
  kestrova_core::outbox::Outbox outbox;

  std::mutex live_lock;
  LiveState live;

  std::mutex hints_lock;
  std::optional<Hints> hints;

  // Guards the sender and the stop hand-shake below.
  std::mutex command_lock;
  kestrova_core::Sender<Msg> sender;
  std::uint64_t stops_sent = 0;
  std::uint64_t stops_done = 0;
  std::condition_variable stop_done;
  std::atomic<bool> thread_running{false};
  std::thread::id thread_id;

  std::mutex demand_lock;
  LiveDemand demand;

  std::atomic<bool> live_in_flight{false};
  // The report thread, started with the first report, takes one job at a time from here.
  std::mutex report_lock;
  std::condition_variable report_ready;
  std::optional<ReportJob> report_job;
  bool report_thread_started = false;

  Host& host;
  Clock& clock;
};

// The installed state; stops the process when there is none.
MonitorState& state();

// The monitor thread, before it drains the channel: the number of stops sent so far, all of
// which are already in the channel.
std::uint64_t stops_sent_before_drain();
// The monitor thread, after draining: every stop up to `sent` has been carried out.
void stops_carried_out(std::uint64_t sent);

}  // namespace kestrova_app::monitor::detail
