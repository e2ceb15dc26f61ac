/*
 * Plays the system's notification centre and workspace, with the test deciding when callbacks run.
 * Completions and observer blocks are stored or copied under the mutex but run after it is
 * released, on the thread that triggers them, so a callback may call back into the same fake
 * without deadlocking.
 */
#include "support/os_fakes.hpp"

#include <utility>

namespace kestrova_test {

void FakeNotificationCenter::set_status(std::optional<std::int64_t> status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void FakeNotificationCenter::set_answering(bool answering) {
  std::lock_guard lock(mutex_);
  answering_ = answering;
}

void FakeNotificationCenter::answer_kept() {
  std::vector<Done> kept;
  std::optional<std::int64_t> status;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list first, so a completion kept while these run waits for the next
    // answer_kept().
    kept.swap(kept_);
    status = status_;
  }
  for (auto& done : kept) done(status);
}

int FakeNotificationCenter::settings_calls() const {
  std::lock_guard lock(mutex_);
  return settings_calls_;
}

int FakeNotificationCenter::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<std::uint32_t> FakeNotificationCenter::last_options() const {
  std::lock_guard lock(mutex_);
  return last_options_;
}

// Answers before returning, or keeps the completion when answering is off; the call is counted
// either way.
void FakeNotificationCenter::get_settings(Done done) {
  std::optional<std::int64_t> status;
  {
    std::lock_guard lock(mutex_);
    ++settings_calls_;
    if (!answering_) {
      kept_.push_back(std::move(done));
      return;
    }
    status = status_;
  }
  done(status);
}

void FakeNotificationCenter::request_authorization(std::uint32_t options) {
  std::lock_guard lock(mutex_);
  ++requests_;
  last_options_ = options;
}

void FakeWorkspace::post(kestrova_core::os::imp::WorkspaceEvent event) {
  std::vector<std::function<void()>> blocks;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = observers_.equal_range(event);
    // Blocks are copied out, so an observer added by a running block first hears the next post.
    for (auto it = first; it != last; ++it) blocks.push_back(it->second);
  }
  for (auto& block : blocks) block();
}

int FakeWorkspace::observers() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(observers_.size());
}

void FakeWorkspace::add_observer(kestrova_core::os::imp::WorkspaceEvent event, std::function<void()> block) {
  std::lock_guard lock(mutex_);
  observers_.emplace(event, std::move(block));
}

}  // namespace kestrova_test
