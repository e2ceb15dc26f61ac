// The workspace on Linux: power and session changes as logind reports them on the system bus.
//
//   PrepareForSleep(true)                    will sleep
//   PrepareForShutdown(true)                 will power off
//   the session's Active property false      session resigned active
//   the session's Active property true       session became active
//   PrepareForSleep(false), after resuming   session became active
//
// logind leaves the session active across a sleep, so the resume is what tells the program
// that the user is back. From its first observer on, the workspace holds a logind "delay"
// inhibitor for sleep and shutdown: logind then waits (up to its own limit) until the observers
// of the sleep or power-off have returned, and only then is the inhibitor released. A new one
// is taken after resuming, or when a shutdown is called off.
//
// The workspace connects on the first `add_observer`. Without a system bus it logs one warning
// and registers nothing; the program goes on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kestrova_core/os/imp.hpp"

namespace kestrova_platform::os {

class LogindWorkspace final : public kestrova_core::os::imp::Workspace {
 public:
  // `address`: the bus logind is on; none: the system bus.
  explicit LogindWorkspace(std::optional<std::string> address = std::nullopt);
  ~LogindWorkspace() override;

  // Blocks the first time while it connects. Observers run on the workspace's own thread.
  void add_observer(kestrova_core::os::imp::WorkspaceEvent event, std::function<void()> block) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrova_platform::os
