/*
 * Records what the code under test sends to its application, and lets a test read it back or wait
 * for it. Each method takes the same mutex, so calls from several threads are recorded one after
 * another. Readers get copies, which stay valid while further calls arrive. Emitted events also
 * wake waiting tests; tray changes and notifications do not.
 */
#include "support/fake_application.hpp"

namespace kestrova_test {

using kestrova_core::Result;

std::pair<std::shared_ptr<FakeApplication>, kestrova_app::run::ApplicationHandle>
FakeApplication::make() {
  auto fake = std::make_shared<FakeApplication>();
  return {fake, kestrova_app::run::ApplicationHandle(fake)};
}

Result<void> FakeApplication::emit(std::string_view event, const kestrova_core::json::Value& payload) {
  std::lock_guard guard(lock_);
  // A failed emit leaves no record and wakes nobody, so a test cannot see it through emitted() or
  // wait_for().
  if (fail_emits_) return kestrova_core::fail("web views are gone");
  emitted_.push_back({std::string(event), payload});
  changed_.notify_all();
  return {};
}

bool FakeApplication::has_tray() {
  std::lock_guard guard(lock_);
  return has_tray_;
}

// Tray calls are recorded even when has_tray_ is false; the flag only decides what has_tray()
// answers.
Result<void> FakeApplication::set_tray_title(std::optional<std::string> title) {
  std::lock_guard guard(lock_);
  tray_.push_back({"title", std::move(title), {}});
  return {};
}

Result<void> FakeApplication::set_tray_tooltip(std::string tooltip) {
  std::lock_guard guard(lock_);
  tray_.push_back({"tooltip", std::move(tooltip), {}});
  return {};
}

Result<void> FakeApplication::set_tray_menu(kestrova_app::run::TrayMenu menu) {
  std::lock_guard guard(lock_);
  tray_.push_back({"menu", std::nullopt, std::move(menu)});
  return {};
}

Result<void> FakeApplication::show_notification(std::string title, std::string body) {
  std::lock_guard guard(lock_);
  notifications_.emplace_back(std::move(title), std::move(body));
  return {};
}

void FakeApplication::set_has_tray(bool present) {
  std::lock_guard guard(lock_);
  has_tray_ = present;
}

void FakeApplication::fail_emits(bool fail) {
  std::lock_guard guard(lock_);
  fail_emits_ = fail;
}

std::vector<FakeApplication::Emitted> FakeApplication::emitted() const {
  std::lock_guard guard(lock_);
  return emitted_;
}

std::vector<FakeApplication::Emitted> FakeApplication::emitted(std::string_view event) const {
  std::lock_guard guard(lock_);
  std::vector<Emitted> out;
  for (const auto& e : emitted_)
    if (e.event == event) out.push_back(e);
  return out;
}

std::vector<FakeApplication::TrayCall> FakeApplication::tray_calls() const {
  std::lock_guard guard(lock_);
  return tray_;
}

std::vector<std::pair<std::string, std::string>> FakeApplication::notifications() const {
  std::lock_guard guard(lock_);
  return notifications_;
}

// Only the records go; has_tray_ and fail_emits_ keep their settings.
void FakeApplication::clear() {
  std::lock_guard guard(lock_);
  emitted_.clear();
  tray_.clear();
  notifications_.clear();
}

// `done` runs with the mutex held, so it must look only at the list it is given: calling a method
// of this fake from it would lock the same mutex twice. It is checked once before waiting, so
// events already recorded can satisfy it at once.
bool FakeApplication::wait_for(const std::function<bool(const std::vector<Emitted>&)>& done,
                               std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return done(emitted_); });
}

}  // namespace kestrova_test
