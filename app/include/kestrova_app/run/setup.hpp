// The set-up hook: the program's own parts brought up once, in a fixed order, on the main
// thread as soon as the shell's event loop runs.
//
// The order and the rules between the steps live here; what each step does is the caller's
// (the desktop shell passes its own, tests pass recording fakes):
//
//   1. the log folder; when it resolves, logging starts there (else silently without a file)
//   2. the info event "Kestrova started" on target kestrova_app, version and os
//   3. the data folder; the set-up fails when it does not resolve
//   4. the engine; on failure `on_engine_start_error` reports it first, then the set-up fails
//      with the engine's own error
//   5. the panel window, styled as a tray panel (the GTK window is made here, hidden)
//   6. the page is loaded: its web process comes up while the rest of set-up runs
//   7. the tray icon; the set-up fails with its error
//   8. the agent and monitor, with the data folder
//   9. the power and session hooks
//  10. the updater thread
//  11. the panel is shown unless an argument is exactly "--hidden" and the computer is paired;
//      a hidden start shows it all the same, once, when no tray host is on the session bus to
//      show the icon (the log says so): otherwise nothing would lead to the running program
//
// Steps before a failing one are not undone: the shell ends the process right after.
//
//   run::SetupSteps steps{...};
//   if (auto done = run::setup(steps); !done) fail("Failed to setup app: " + ...);
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_core/error.hpp"

namespace kestrova_app::run {

struct SetupSteps {
  // The process's arguments, the program path included.
  std::vector<std::string> arguments;
  // Folder lookups; none when the folder does not resolve.
  std::function<std::optional<std::filesystem::path>()> log_folder;
  std::function<std::optional<std::filesystem::path>()> data_folder;
  // Starts logging into the folder.
  std::function<void(const std::filesystem::path& folder)> init_logs;
  // Installs the process-wide engine.
  std::function<kestrova_core::Result<void>()> start_engine;
  // Reports an engine that could not start; `on_engine_start_error` unless a test replaces it.
  std::function<void(const kestrova_core::Error& failure)> report_engine_error;
  // Makes the panel window (and what the page needs beside it) for the data folder.
  std::function<void(const std::filesystem::path& data_folder)> make_panel;
  // Creates the tray icon; an error text when it cannot.
  std::function<std::optional<std::string>()> create_tray;
  std::function<void(const std::filesystem::path& data_folder)> start_agent;
  std::function<void()> register_power;
  std::function<void()> start_updater;
  // Whether the engine holds a session.
  std::function<bool()> paired;
  // Whether a tray host is there to show the icon now.
  std::function<bool()> tray_hosted;
  std::function<void()> show_panel;
  std::function<void()> load_page;
};

// Runs the steps in order; the first failure's error. The tray's error reads "creating the
// tray icon: " and its text.
kestrova_core::Result<void> setup(const SetupSteps& steps);

// Reports an engine that could not start: a critical report of the chain "starting the
// engine" / the engine's text, from the shell.
void on_engine_start_error(const kestrova_core::Error& failure);

}  // namespace kestrova_app::run
