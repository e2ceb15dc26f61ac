// How the application lives as a tray application: the run-event and window-event handlers,
// the navigation guard of the panel's page and the second-launch callback.
//
// The shell calls these with its own events; they keep no state. An exit without a code
// is refused (only the tray's quit and a restart end the process), closing the panel only
// hides it, losing focus hides it, a second launch shows the running copy's panel, and the
// page "main" cannot leave the embedded front end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_app/run/shell.hpp"

namespace kestrova_app::run {

enum class RunEventKind { exit_requested, reopen, other };

struct RunEvent {
  RunEventKind kind = RunEventKind::other;
  // The exit request's code, when it carries one.
  std::optional<int> exit_code;
};

enum class WindowEventKind { close_requested, focus_changed, other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::other;
  // For a focus change: whether the window now has the focus.
  bool focused = false;
};

// What the shell does with the event that asked.
enum class Decision { proceed, refuse };

// Exit requests without a code are refused; a reopen shows the panel.
Decision on_event(Shell& shell, const RunEvent& event);

// For the window "main": a close request is refused and the window hidden; losing the
// focus hides the panel (when the lookup finds it). Other windows and events: proceed.
Decision on_window_event(Shell& shell, std::string_view window_label, const WindowEvent& event);

// Whether the web view `webview_label` may go to `address`. The page "main" stays on the
// asset origin or "about:blank"; other views have filters of their own.
bool on_navigation(std::string_view webview_label, std::string_view address);

// A second launch: shows the panel, whatever its arguments.
void on_second_instance(Shell& shell, const std::vector<std::string>& arguments, const std::string& folder);

}  // namespace kestrova_app::run
