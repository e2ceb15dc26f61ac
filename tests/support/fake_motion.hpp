// A headphone motion service for tests: the test sets the authorisation status and pushes
// updates (or error calls) into the handlers of the managers that are running, on its own
// thread. It counts starts and stops and how many handlers are still held.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "kestrova_core/posture/motion.hpp"

namespace kestrova_test {

class FakeMotionService : public kestrova_core::posture::motion::MotionService {
 public:
  using AuthorizationStatus = kestrova_core::posture::motion::AuthorizationStatus;
  using DeviceMotion = kestrova_core::posture::motion::DeviceMotion;

  FakeMotionService();

  void set_status(AuthorizationStatus status) { status_ = status; }
  // The next `make_manager` answers null, as a service that cannot make one.
  void refuse_next_manager() { refuse_next_ = true; }

  // Calls every running handler with the update.
  void push(const DeviceMotion& update);
  // Calls every running handler with an error instead of an update.
  void push_error();

  int starts() const;
  int stops() const;
  // Handlers started and not yet released by a stop or by their manager going away.
  int running_handlers() const;

  AuthorizationStatus authorization_status() const override { return status_; }
  std::unique_ptr<kestrova_core::posture::motion::MotionManager> make_manager() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::atomic<AuthorizationStatus> status_{AuthorizationStatus::not_determined};
  bool refuse_next_ = false;
};

// The fake installed as the process's motion service (installed on first use); tests that use
// it set what they need first.
FakeMotionService& installed_fake_motion();

}  // namespace kestrova_test
