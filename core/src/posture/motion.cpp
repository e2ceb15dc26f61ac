/*
 * Turns raw device motion updates into HeadSample values and passes them on through a Sender. A
 * MotionService has to be installed before the default constructor or authorization_status is
 * used, since both panic without one. Each Motion gets its own manager from the service. Between
 * start and stop that manager calls back into handle_update, which drops null and non-finite
 * updates and sends the rest.
 */
#include "kestrova_core/posture/motion.hpp"

#include <atomic>
#include <cmath>
#include <utility>

#include "kestrova_core/panic.hpp"

namespace kestrova_core::posture::motion {
namespace {

// Below this length a quaternion carries no direction and stands for no rotation.
constexpr double kMinQuaternionLength = 1e-18;

// A plain pointer without ownership: the installed service must outlive every later use.
std::atomic<MotionService*> installed{nullptr};

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool finite(const Quaternion& q) {
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

Quaternion normalised(const Quaternion& q) {
  const double length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (!(length > kMinQuaternionLength)) return Quaternion{};
  return {q.x / length, q.y / length, q.z / length, q.w / length};
}

SensorLocation location(std::int64_t code) {
  switch (code) {
    case 1: return SensorLocation::left;
    case 2: return SensorLocation::right;
    default: return SensorLocation::unspecified;
  }
}

}  // namespace

// The exchange succeeds only while the slot is null, so a second call returns false and the first
// service stays.
bool install_service(MotionService& service) {
  MotionService* expected = nullptr;
  return installed.compare_exchange_strong(expected, &service);
}

MotionService& service() {
  MotionService* current = installed.load();
  if (!current) panic("posture::motion::install_service runs in setup");
  return *current;
}

// One NaN or infinity rejects the whole update. An unknown sensor code does not: it becomes
// unspecified.
std::optional<HeadSample> head_sample(const DeviceMotion& update) {
  if (!std::isfinite(update.timestamp) || !finite(update.quaternion) || !finite(update.gravity) ||
      !finite(update.user_acceleration) || !finite(update.rotation_rate))
    return std::nullopt;
  HeadSample sample;
  sample.time = update.timestamp;
  sample.attitude = normalised(update.quaternion);
  sample.gravity = update.gravity;
  sample.user_acceleration = update.user_acceleration;
  sample.rotation_rate = update.rotation_rate;
  sample.location = location(update.sensor_location);
  return sample;
}

void handle_update(const DeviceMotion* update, Sender<HeadSample>& sender) {
  if (!update) return;
  if (auto sample = head_sample(*update)) sender.send(*sample);
}

Motion::Motion() : Motion(service()) {}

Motion::Motion(MotionService& service) : manager_(service.make_manager()) {
  if (!manager_) panic("posture::motion::Motion could not create a motion manager");
}

Motion::~Motion() { stop(); }

// The running flag moves along and leaves false behind, so destroying the source makes no
// stop_updates call through the manager it gave away.
Motion::Motion(Motion&& other) noexcept
    : manager_(std::move(other.manager_)), running_(std::exchange(other.running_, false)) {}

Motion& Motion::operator=(Motion&& other) noexcept {
  if (this != &other) {
    // Must come before the move, while the old manager can still be told to stop.
    stop();
    manager_ = std::move(other.manager_);
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

void Motion::start(Sender<HeadSample> sender) {
  // A start while already running changes nothing: the first sender stays in use and the new one
  // is dropped.
  if (running_) return;
  running_ = true;
  manager_->start_updates([sender = std::move(sender)](const DeviceMotion* update) mutable {
    handle_update(update, sender);
  });
}

void Motion::stop() {
  if (!running_) return;
  manager_->stop_updates();
  running_ = false;
}

AuthorizationStatus Motion::authorization_status() { return service().authorization_status(); }

}  // namespace kestrova_core::posture::motion
