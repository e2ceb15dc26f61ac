// The monitor's view of the agent and the engine.
#pragma once

#include "kestrova_app/monitor/host.hpp"

namespace kestrova_app::agent {

// The one host the monitor is installed with; lives for the rest of the process.
monitor::Host& monitor_host();

}  // namespace kestrova_app::agent
