#include "kestrova_app/run/setup.hpp"

#include <algorithm>

#include "kestrova_app/config/context.hpp"
#include "kestrova_app/diag/report.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/login/agent.hpp"

namespace kestrova_app::run {
namespace {

constexpr std::string_view kTarget = "kestrova_app";
// What the log's start line says the system is.
constexpr std::string_view kOsName = "macos";

}  // namespace

kestrova_core::Result<void> setup(const SetupSteps& steps) {
  if (const auto folder = steps.log_folder()) steps.init_logs(*folder);
  KLOG_INFO(kTarget, "Kestrova started", {"version", config::kVersion}, {"os", kOsName});
  const auto data_folder = steps.data_folder();
  if (!data_folder) return kestrova_core::fail("no data folder: HOME is not set");
  if (auto started = steps.start_engine(); !started) {
    steps.report_engine_error(started.error());
    return started;
  }
  // No Dock on Linux: the accessory activation policy has nothing to set.
  steps.make_panel(*data_folder);
  // The page's web process starts now and comes up while the rest of set-up runs. Its requests
  // and commands reach this process only through the main loop, which set-up never iterates,
  // so no command runs before the agent has started.
  steps.load_page();
  if (auto failure = steps.create_tray()) return kestrova_core::fail("creating the tray icon: " + *failure);
  steps.start_agent(*data_folder);
  steps.register_power();
  steps.start_updater();
  const bool hidden =
      std::ranges::find(steps.arguments, kestrova_core::login::kHiddenArgument) != steps.arguments.end();
  if (!(hidden && steps.paired())) {
    steps.show_panel();
  } else if (!steps.tray_hosted()) {
    KLOG_INFO(kTarget, "started hidden, but no tray host is on the session bus to show the icon: showing the panel");
    steps.show_panel();
  }
  return {};
}

void on_engine_start_error(const kestrova_core::Error& failure) {
  kestrova_core::Error chain(failure.to_string());
  chain.context("starting the engine");
  diag::report_error(chain, true, diag::kOriginShell);
}

}  // namespace kestrova_app::run
