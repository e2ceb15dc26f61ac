// The captcha window's views on GTK 3 and WebKitGTK: child web views inside the panel's
// pass-through GtkFixed.
//
// Each child gets its own user content manager holding only the bridge script, as a top-frame
// document-start script, and no script-message handler: nothing a child loads can reach the
// page's commands. It shares the panel's web context (and so its cookies), never the main
// view's content manager. Its navigations and new-window requests go through the child's
// navigation handler; a refused one is ignored, and no new window is ever created. A load
// failing with TLS errors is left to the service trust given to `attach`, which may allow the
// service's own certificate (see service_trust.hpp).
//
// One `CaptchaViews` lives as long as the process and outlives every child it creates. The
// panel window arrives after it (the page's command table is built first), through `attach`:
//
//   static CaptchaViews views;
//   static captcha::Captcha window(views, pages);
//   views.attach(panel, &trust);           // main thread, once the panel exists
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string>

#include "kestrova_app/captcha/captcha.hpp"
#include "kestrova_shell/service_trust.hpp"
#include "kestrova_shell/window.hpp"

namespace kestrova_shell {

class CaptchaViews final : public kestrova_app::captcha::Views {
 public:
  CaptchaViews() = default;
  ~CaptchaViews() override;
  CaptchaViews(const CaptchaViews&) = delete;
  CaptchaViews& operator=(const CaptchaViews&) = delete;

  // Main thread: the panel window "main" the children go into (null before it exists) and
  // the trust that watches the children's TLS failures (none: WebKit's refusal stands).
  void attach(PanelWindow* window, ServiceTrust* trust = nullptr) {
    window_ = window;
    trust_ = trust;
  }

  bool post_to_main(std::function<void()> work) override;
  bool main_window_exists() override;
  std::optional<std::string> add_child(kestrova_app::captcha::ChildView child) override;
  std::vector<std::string> labels() override;
  bool set_size(std::string_view label, std::int32_t width, std::int32_t height) override;
  bool set_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  bool close(std::string_view label) override;
  bool emit_to_main(std::string_view event, const kestrova_core::json::Value& payload) override;

 private:
  WebKitWebView* find(std::string_view label) const;

  PanelWindow* window_ = nullptr;
  ServiceTrust* trust_ = nullptr;
  // The live children by label; each holds a reference of its own.
  std::map<std::string, WebKitWebView*, std::less<>> children_;
};

}  // namespace kestrova_shell
