/*
 * Managers share the State of the service that made them: starting one adds its handler to the
 * list there, and stopping or destroying it takes the handler out. A push runs the listed handlers
 * one after another on the calling thread. Shared ownership keeps State alive for a manager that
 * outlasts its service.
 */
#include "support/fake_motion.hpp"

#include <algorithm>
#include <utility>

namespace kestrova_test {

using kestrova_core::posture::motion::MotionManager;
using kestrova_core::posture::motion::UpdateHandler;

struct FakeMotionService::State {
  mutable std::mutex lock;
  std::vector<std::shared_ptr<UpdateHandler>> handlers;
  int starts = 0;
  int stops = 0;
};

namespace {

class FakeManager : public MotionManager {
 public:
  explicit FakeManager(std::shared_ptr<FakeMotionService::State> state) : state_(std::move(state)) {}
  ~FakeManager() override { release(); }

  void start_updates(UpdateHandler handler) override {
    std::lock_guard guard(state_->lock);
    ++state_->starts;
    handler_ = std::make_shared<UpdateHandler>(std::move(handler));
    state_->handlers.push_back(handler_);
  }

  void stop_updates() override {
    {
      std::lock_guard guard(state_->lock);
      ++state_->stops;
    }
    // The scope above has let go of the lock by now; release takes it again, and a std::mutex must
    // not be locked twice by one thread.
    release();
  }

 private:
  void release() {
    std::lock_guard guard(state_->lock);
    // Matches by pointer, so only this manager's handler goes. After a stop handler_ is null and
    // matches nothing, which makes the destructor's second release harmless.
    std::erase(state_->handlers, handler_);
    handler_.reset();
  }

  std::shared_ptr<FakeMotionService::State> state_;
  std::shared_ptr<UpdateHandler> handler_;
};

}  // namespace

FakeMotionService::FakeMotionService() : state_(std::make_shared<State>()) {}

void FakeMotionService::push(const DeviceMotion& update) {
  // The lock stays held while handlers run, so a handler must not start or stop a manager or read
  // the counters here.
  std::lock_guard guard(state_->lock);
  for (const auto& handler : state_->handlers) (*handler)(&update);
}

void FakeMotionService::push_error() {
  std::lock_guard guard(state_->lock);
  for (const auto& handler : state_->handlers) (*handler)(nullptr);
}

int FakeMotionService::starts() const {
  std::lock_guard guard(state_->lock);
  return state_->starts;
}

int FakeMotionService::stops() const {
  std::lock_guard guard(state_->lock);
  return state_->stops;
}

int FakeMotionService::running_handlers() const {
  std::lock_guard guard(state_->lock);
  return int(state_->handlers.size());
}

std::unique_ptr<MotionManager> FakeMotionService::make_manager() {
  // Reading the flag also clears it, so one refusal yields one null manager and the next request
  // succeeds.
  if (std::exchange(refuse_next_, false)) return nullptr;
  return std::make_unique<FakeManager>(state_);
}

FakeMotionService& installed_fake_motion() {
  // Created and installed on the first call only, and never deleted, so the reference stays valid
  // until the process ends. Its counters carry over between tests.
  static auto* fake = [] {
    auto* service = new FakeMotionService;
    kestrova_core::posture::motion::install_service(*service);
    return service;
  }();
  return *fake;
}

}  // namespace kestrova_test
