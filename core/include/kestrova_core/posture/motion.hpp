// The headphone motion source.
//
// The system's headphone motion service reaches the program through a small platform layer: a
// `MotionService` answers the authorisation status and makes `MotionManager`s, and a manager
// calls a handler on a thread of its own for every device-motion update. `Motion` owns one
// manager; `start` hands it a handler that turns each update into a `HeadSample` and sends it
// over a channel to the monitor thread, so no posture work runs on the service's thread.
//
//   auto [sender, receiver] = channel<HeadSample>();
//   Motion motion;                       // uses the installed service
//   motion.start(std::move(sender));
//   while (auto sample = receiver.try_receive()) desk.process(*sample, ...);
//   motion.stop();                       // or let the Motion go
//
// The start-up code installs the service once with `install_service`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kestrova_core/channel.hpp"
#include "kestrova_core/posture/sample.hpp"

namespace kestrova_core::posture::motion {

// Whether the user let the program read head motion. Values other than these may come from
// the service and count as neither undecided nor authorised.
enum class AuthorizationStatus : std::int64_t {
  not_determined = 0,
  restricted = 1,
  denied = 2,
  authorized = 3,
};

// One update as the motion service reports it: the sensor's own time, the raw attitude
// quaternion, gravity, the user's acceleration, the rotation rate and the sensor location code
// (1 left, 2 right, anything else unspecified).
struct DeviceMotion {
  double timestamp = 0;
  Quaternion quaternion;
  Vec3 gravity;
  Vec3 user_acceleration;
  Vec3 rotation_rate;
  std::int64_t sensor_location = 0;
};

// Called for every update; a null update is the service reporting an error instead.
using UpdateHandler = std::function<void(const DeviceMotion* update)>;

// The service's per-client object that starts and stops the stream of updates.
class MotionManager {
 public:
  virtual ~MotionManager() = default;
  // Calls `handler` for every update, on a thread of the manager's own, until stopped.
  virtual void start_updates(UpdateHandler handler) = 0;
  // Ends the updates; once it returns the handler is no longer called and has been released.
  virtual void stop_updates() = 0;
};

// The platform's headphone motion service.
class MotionService {
 public:
  virtual ~MotionService() = default;
  virtual AuthorizationStatus authorization_status() const = 0;
  // A new manager; null when the service cannot make one.
  virtual std::unique_ptr<MotionManager> make_manager() = 0;
};

// Installs the process-wide service once, during start-up; later calls are ignored and answer
// false. The service must live for the rest of the process.
bool install_service(MotionService& service);

// The installed service. Using it before `install_service` stops the thread with a panic.
MotionService& service();

// The sample a device-motion update stands for: the attitude divided by its length ((0, 0, 0, 1)
// when the length is at most 1e-18), location 1 left, 2 right, else unspecified. Nullopt when
// any field is not finite: such an update is dropped.
std::optional<HeadSample> head_sample(const DeviceMotion& update);

// The motion handler: sends the sample of an update, drops error calls and unusable updates,
// and drops the sample silently once the receiver is gone.
void handle_update(const DeviceMotion* update, Sender<HeadSample>& sender);

class Motion {
 public:
  // A stopped motion source with a new manager of the installed service.
  Motion();
  // A stopped motion source with a new manager of `service`. A service that cannot make one is
  // a programming error and stops the thread with a panic.
  explicit Motion(MotionService& service);
  ~Motion();
  Motion(Motion&& other) noexcept;
  Motion& operator=(Motion&& other) noexcept;
  Motion(const Motion&) = delete;
  Motion& operator=(const Motion&) = delete;

  // Starts updates that feed `sender`. While already running, the sender is dropped and
  // nothing else changes.
  void start(Sender<HeadSample> sender);
  // Stops updates when running; their sender goes with them.
  void stop();
  bool running() const { return running_; }

  // The installed service's authorisation status.
  static AuthorizationStatus authorization_status();

 private:
  std::unique_ptr<MotionManager> manager_;
  bool running_ = false;
};

}  // namespace kestrova_core::posture::motion
