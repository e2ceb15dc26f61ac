// The running application, as the native side sees it.
//
// The desktop shell owns the windows, the tray icon and the notification service; everything
// else reaches them through an `ApplicationHandle`. The handle is a cheap shared reference:
// copies refer to the same application and may be used from any thread. The shell implements
// `Application` (every operation must accept calls from any thread and carry the work to its
// own event loop without waiting for it); tests use a recording fake.
//
//   run::ApplicationHandle app = shell_handle;
//   (void)app.emit("notify", payload);       // a failure to emit is the caller's to drop
//   (void)app.emit_text("agent", json::dump(view));
//   app.set_tray_title("72");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::run {

// One entry of the tray icon's menu: an item, or a separator (empty id and text).
struct TrayMenuEntry {
  std::string id;    // "status", "open", "update", "quit"; empty for a separator
  std::string text;  // shown to the user
  bool enabled = true;

  bool separator() const { return id.empty(); }
  friend bool operator==(const TrayMenuEntry&, const TrayMenuEntry&) = default;
};

// The whole menu, top to bottom.
struct TrayMenu {
  std::vector<TrayMenuEntry> entries;
  friend bool operator==(const TrayMenu&, const TrayMenu&) = default;
};

// What the shell backs. Every operation may be called on any thread; none blocks on the
// shell's event loop.
class Application {
 public:
  virtual ~Application() = default;

  // Delivers event `event` with `payload` to the page's listeners in every web view. Fails when
  // the payload cannot be written or the web views are gone.
  virtual kestrova_core::Result<void> emit(std::string_view event,
                                           const kestrova_core::json::Value& payload) = 0;
  // The same with the payload already written (`json::dump`), for a sender that writes it
  // anyway: the shell hands that text to every listener as it is. Unless overridden, the text
  // is read back and given to `emit`.
  virtual kestrova_core::Result<void> emit_text(std::string_view event, std::string payload_json) {
    auto payload = kestrova_core::json::parse(payload_json);
    if (!payload) return std::unexpected(std::move(payload).error());
    return emit(event, *payload);
  }

  // Whether the tray icon exists; the tray operations below change nothing without it.
  virtual bool has_tray() = 0;
  // Sets the text beside the tray icon, or removes it (nullopt).
  virtual kestrova_core::Result<void> set_tray_title(std::optional<std::string> title) = 0;
  // Sets the tray icon's tooltip.
  virtual kestrova_core::Result<void> set_tray_tooltip(std::string tooltip) = 0;
  // Replaces the tray icon's menu.
  virtual kestrova_core::Result<void> set_tray_menu(TrayMenu menu) = 0;

  // Shows a desktop notification.
  virtual kestrova_core::Result<void> show_notification(std::string title, std::string body) = 0;
};

// A shared reference to the running application; copying it is cheap.
class ApplicationHandle {
 public:
  explicit ApplicationHandle(std::shared_ptr<Application> application)
      : application_(std::move(application)) {}

  kestrova_core::Result<void> emit(std::string_view event,
                                   const kestrova_core::json::Value& payload) const {
    return application_->emit(event, payload);
  }
  kestrova_core::Result<void> emit_text(std::string_view event, std::string payload_json) const {
    return application_->emit_text(event, std::move(payload_json));
  }
  bool has_tray() const { return application_->has_tray(); }
  kestrova_core::Result<void> set_tray_title(std::optional<std::string> title) const {
    return application_->set_tray_title(std::move(title));
  }
  kestrova_core::Result<void> set_tray_tooltip(std::string tooltip) const {
    return application_->set_tray_tooltip(std::move(tooltip));
  }
  kestrova_core::Result<void> set_tray_menu(TrayMenu menu) const {
    return application_->set_tray_menu(std::move(menu));
  }
  kestrova_core::Result<void> show_notification(std::string title, std::string body) const {
    return application_->show_notification(std::move(title), std::move(body));
  }

  // The application behind the handle (for the shell's own use).
  Application& application() const { return *application_; }

 private:
  std::shared_ptr<Application> application_;
};

}  // namespace kestrova_app::run
