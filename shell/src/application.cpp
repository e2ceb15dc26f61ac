/*
 * Passes requests on to the panel's page, the tray icon and the desktop's notifications. Page and
 * tray are reached through the `window` and `tray` pointers, and a null one comes back as a
 * failure. Tray changes are handed to post_to_main and notifications to a thread of their own, so
 * success there means the work was started, not that anything is shown yet.
 */
#include "kestrova_shell/application.hpp"

#include <thread>

#include "kestrova_core/log.hpp"
#include "kestrova_core/panic.hpp"
#include "kestrova_shell/services.hpp"

namespace kestrova_shell {
namespace {

constexpr std::string_view kTarget = "kestrova_app::shell";

}  // namespace

kestrova_core::Result<void> ShellApplication::emit(std::string_view event, const kestrova_core::json::Value& payload) {
  return emit_text(event, kestrova_core::json::dump(payload));
}

kestrova_core::Result<void> ShellApplication::emit_text(std::string_view event, std::string payload_json) {
  PanelWindow* target = window.load();
  if (!target) return kestrova_core::fail("no page to emit to");
  target->emit(std::string(event), std::move(payload_json));
  return {};
}

bool ShellApplication::has_tray() { return tray.load() != nullptr; }

kestrova_core::Result<void> ShellApplication::set_tray_title(std::optional<std::string> title) {
  // Loaded once into a local, so the null check and the queued work use the same pointer.
  TrayItem* item = tray.load();
  if (!item) return kestrova_core::fail("no tray icon");
  // The work may run after this call has returned: it owns the title, but holds the item as a bare
  // pointer, which must still be valid then.
  post_to_main([item, title = std::move(title)] { item->set_title(title); });
  return {};
}

kestrova_core::Result<void> ShellApplication::set_tray_tooltip(std::string tooltip) {
  TrayItem* item = tray.load();
  if (!item) return kestrova_core::fail("no tray icon");
  post_to_main([item, tooltip = std::move(tooltip)] { item->set_tooltip(tooltip); });
  return {};
}

kestrova_core::Result<void> ShellApplication::set_tray_menu(kestrova_app::run::TrayMenu menu) {
  TrayItem* item = tray.load();
  if (!item) return kestrova_core::fail("no tray icon");
  post_to_main([item, menu = std::move(menu)] { item->set_menu(menu); });
  return {};
}

kestrova_core::Result<void> ShellApplication::show_notification(std::string title, std::string body) {
  try {
    // The detached thread outlives this call and therefore owns both texts. A notification that
    // fails there is logged, not returned.
    std::thread([title = std::move(title), body = std::move(body)] {
      kestrova_core::guard_thread([&] {
        if (auto failure = PageServices::notify(title, body))
          KLOG_WARN(kTarget, "notification not shown", {"error", *failure});
      });
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when the system cannot start one.
    return kestrova_core::fail(e.what());
  }
  return {};
}

}  // namespace kestrova_shell
