/*
 * Decides how the app answers run-loop, window and navigation events, and brings the window
 * forward on a reopen or a second start. `refuse` keeps the default action from happening;
 * unhandled events proceed.
 */
#include "kestrova_app/run/events.hpp"

#include "kestrova_app/config/context.hpp"
#include "kestrova_app/config/url.hpp"
#include "kestrova_app/tray/panel.hpp"

namespace kestrova_app::run {
namespace {

constexpr std::string_view kAboutBlank = "about:blank";

}  // namespace

Decision on_event(Shell& shell, const RunEvent& event) {
  switch (event.kind) {
    case RunEventKind::exit_requested:
      // Without an exit code the request is refused, so the app keeps running when its window is
      // gone.
      return event.exit_code ? Decision::proceed : Decision::refuse;
    case RunEventKind::reopen:
      tray::show_window(shell);
      return Decision::proceed;
    case RunEventKind::other:
      break;
  }
  return Decision::proceed;
}

Decision on_window_event(Shell& shell, std::string_view window_label, const WindowEvent& event) {
  if (window_label != config::kMainLabel) return Decision::proceed;
  switch (event.kind) {
    case WindowEventKind::close_requested:
      // Closing only hides the window; it must be refused too, or the window would be destroyed.
      shell.hide_main();
      return Decision::refuse;
    case WindowEventKind::focus_changed:
      if (!event.focused && shell.main_window_found()) tray::hide_window(shell);
      return Decision::proceed;
    case WindowEventKind::other:
      break;
  }
  return Decision::proceed;
}

bool on_navigation(std::string_view webview_label, std::string_view address) {
  // Only the main webview is restricted; others may load any address.
  if (webview_label != config::kMainLabel) return true;
  if (address == kAboutBlank) return true;
  // An address that does not parse is refused rather than let through.
  const auto url = config::parse_url(address);
  if (!url || url->scheme.empty()) return false;
  // The page is served only under the asset scheme; no http or https origin serves it.
  return url->scheme == config::kAssetScheme && url->host == config::kAssetHost;
}

void on_second_instance(Shell& shell, const std::vector<std::string>&, const std::string&) {
  tray::show_window(shell);
}

}  // namespace kestrova_app::run
