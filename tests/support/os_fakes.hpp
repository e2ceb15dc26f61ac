// Test doubles of the system hooks' backends: a notification centre whose status and
// answering the test sets, and a workspace whose notifications the test posts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "kestrova_core/os/imp.hpp"

namespace kestrova_test {

class FakeNotificationCenter final : public kestrova_core::os::imp::NotificationCenter {
 public:
  using Done = std::function<void(std::optional<std::int64_t>)>;

  // The status the next answers carry; none stands for a centre that cannot be reached.
  void set_status(std::optional<std::int64_t> status);
  // When false, completions are kept unanswered until `answer_kept`.
  void set_answering(bool answering);
  // Answers every kept completion with the current status.
  void answer_kept();

  int settings_calls() const;
  int requests() const;
  std::optional<std::uint32_t> last_options() const;

  void get_settings(Done done) override;
  void request_authorization(std::uint32_t options) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::int64_t> status_ = kestrova_core::os::imp::kStatusNotDetermined;
  bool answering_ = true;
  std::vector<Done> kept_;
  int settings_calls_ = 0;
  int requests_ = 0;
  std::optional<std::uint32_t> last_options_;
};

class FakeWorkspace final : public kestrova_core::os::imp::Workspace {
 public:
  // Runs the observers of `event` on the calling thread.
  void post(kestrova_core::os::imp::WorkspaceEvent event);
  int observers() const;

  void add_observer(kestrova_core::os::imp::WorkspaceEvent event, std::function<void()> block) override;

 private:
  mutable std::mutex mutex_;
  std::multimap<kestrova_core::os::imp::WorkspaceEvent, std::function<void()>> observers_;
};

}  // namespace kestrova_test
