// The running application as the rest of the program reaches it: events to the page, the
// tray's title, tooltip and menu, and desktop notifications, from any thread.
//
// Every operation is carried to the main loop and queued behind the work posted before it
// (the main loop runs them first in, first out), so tray changes are applied in the order
// their callers made them: the agent makes them in the order of its views, under its emit
// lock. Notifications are shown on a thread of their own, since the server call blocks.
#pragma once

#include <atomic>

#include "kestrova_app/run/application.hpp"
#include "kestrova_shell/tray_item.hpp"
#include "kestrova_shell/window.hpp"

namespace kestrova_shell {

class ShellApplication final : public kestrova_app::run::Application {
 public:
  // `window` and `tray` may still be null; set them before the first use.
  ShellApplication() = default;

  std::atomic<PanelWindow*> window{nullptr};
  std::atomic<TrayItem*> tray{nullptr};

  kestrova_core::Result<void> emit(std::string_view event, const kestrova_core::json::Value& payload) override;
  kestrova_core::Result<void> emit_text(std::string_view event, std::string payload_json) override;
  bool has_tray() override;
  kestrova_core::Result<void> set_tray_title(std::optional<std::string> title) override;
  kestrova_core::Result<void> set_tray_tooltip(std::string tooltip) override;
  kestrova_core::Result<void> set_tray_menu(kestrova_app::run::TrayMenu menu) override;
  kestrova_core::Result<void> show_notification(std::string title, std::string body) override;
};

}  // namespace kestrova_shell
