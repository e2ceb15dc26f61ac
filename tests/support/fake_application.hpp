// A recording stand-in for the desktop shell's application: every event emitted and every
// tray change is kept, in order, for tests to read. Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_app/run/application.hpp"

namespace kestrova_test {

class FakeApplication : public kestrova_app::run::Application {
 public:
  struct Emitted {
    std::string event;
    kestrova_core::json::Value payload;
  };
  // One tray call: "title", "tooltip" or "menu", with what it set.
  struct TrayCall {
    std::string kind;
    std::optional<std::string> text;  // title (nullopt: removed) or tooltip
    kestrova_app::run::TrayMenu menu;
  };

  // A fake and a handle on it.
  static std::pair<std::shared_ptr<FakeApplication>, kestrova_app::run::ApplicationHandle> make();

  kestrova_core::Result<void> emit(std::string_view event,
                                   const kestrova_core::json::Value& payload) override;
  bool has_tray() override;
  kestrova_core::Result<void> set_tray_title(std::optional<std::string> title) override;
  kestrova_core::Result<void> set_tray_tooltip(std::string tooltip) override;
  kestrova_core::Result<void> set_tray_menu(kestrova_app::run::TrayMenu menu) override;
  kestrova_core::Result<void> show_notification(std::string title, std::string body) override;

  // Controls.
  void set_has_tray(bool present);
  void fail_emits(bool fail);

  // Records so far.
  std::vector<Emitted> emitted() const;
  std::vector<Emitted> emitted(std::string_view event) const;
  std::vector<TrayCall> tray_calls() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  void clear();

  // Waits until `done` holds for the events so far, at most `limit`; true when it did.
  bool wait_for(const std::function<bool(const std::vector<Emitted>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool has_tray_ = true;
  bool fail_emits_ = false;
  std::vector<Emitted> emitted_;
  std::vector<TrayCall> tray_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

}  // namespace kestrova_test
