// The monitor's cost: 60 s of simulated time of the sampling loop with posture tracking, a
// 25 Hz motion trace and an audio output that changes (volume steps, headphones switched),
// driven by a fake clock without sleeping. Prints the CPU time per simulated second and the
// process's peak resident size.
#include <sys/inotify.h>
#include <sys/resource.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>
#include <unistd.h>

#include "figure.hpp"
#include "kestrova_app/monitor/loop.hpp"
#include "kestrova_app/monitor/state.hpp"
#include "kestrova_core/listen/output.hpp"
#include "kestrova_core/outbox/outbox.hpp"
#include "kestrova_core/posture/motion.hpp"
#include "kestrova_core/vault/write.hpp"
#include "kestrova_motion_trace/generator.hpp"

namespace core = kestrova_core;
namespace listen = kestrova_core::listen;
namespace monitor = kestrova_app::monitor;
namespace motion = kestrova_core::posture::motion;

namespace {

constexpr int kSeconds = 60;
// Durable writes timed beside the run.
constexpr int kWriteSamples = 20;

class Host final : public monitor::Host {
 public:
  bool gate_open() override { return true; }
  void queue_upload(bool) override {}
  void queue_call(std::string, core::json::Value) override {}
  void queue_prior(std::string) override {}
  void queue_calibration_list(std::string, std::string) override {}
  void queue_calibration_save() override {}
  void emit() override {}
  void notify_nudge() override {}
  bool page_visible() override { return false; }
  core::json::Value member() override { return core::json::Value{{"id", "member-1"}}; }
  std::string device_id() override { return "device-1"; }
  std::expected<core::json::Value, kestrova_app::engine::EngineError> call(std::string,
                                                                           core::json::Value) override {
    return core::json::Value::object();
  }
  void handle_engine_error(const kestrova_app::engine::EngineError&) override {}
};

class Clock final : public monitor::Clock {
 public:
  double uptime() override { return uptime_; }
  core::TimeStamp wall() override { return {1'765'000'000 + std::int64_t(uptime_), 0}; }
  void sleep(double seconds) override { uptime_ += seconds; }
  void wake() override {}
  double uptime_ = 1000;
};

// The default output: one device whose properties the run changes.
class Properties final : public listen::PropertyTable {
 public:
  using Key = std::tuple<listen::ObjectId, std::uint32_t, std::uint32_t, std::uint32_t>;
  std::map<Key, std::vector<std::uint8_t>> values;
  void set(listen::ObjectId o, listen::PropertyAddress a, std::vector<std::uint8_t> v) {
    values[{o, a.selector, a.scope, a.element}] = std::move(v);
  }
  bool has(listen::ObjectId o, const listen::PropertyAddress& a) override {
    return values.count({o, a.selector, a.scope, a.element}) != 0;
  }
  std::optional<std::vector<std::uint8_t>> read(listen::ObjectId o, const listen::PropertyAddress& a) override {
    auto it = values.find({o, a.selector, a.scope, a.element});
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

std::vector<std::uint8_t> u32(std::uint32_t v) {
  std::vector<std::uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
std::vector<std::uint8_t> f32(float v) {
  std::vector<std::uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
std::vector<std::uint8_t> text(std::string_view t) { return {t.begin(), t.end()}; }

void set_output(Properties& p, std::string_view uid, std::string_view name, float volume) {
  constexpr listen::ObjectId kDevice = 7;
  p.set(listen::kSystemObject, {listen::kDefaultOutputDevice, listen::kScopeGlobal, 0}, u32(kDevice));
  p.set(kDevice, {listen::kDeviceUid, listen::kScopeGlobal, 0}, text(uid));
  p.set(kDevice, {listen::kObjectName, listen::kScopeGlobal, 0}, text(name));
  p.set(kDevice, {listen::kTransportType, listen::kScopeGlobal, 0}, u32(listen::kTransportBluetooth));
  p.set(kDevice, {listen::kVirtualMainVolume, listen::kScopeOutput, 0}, f32(volume));
  p.set(kDevice, {listen::kMute, listen::kScopeOutput, 0}, u32(0));
  p.set(kDevice, {listen::kRunningSomewhere, listen::kScopeGlobal, 0}, u32(1));
}

// A motion service whose one running handler the run feeds directly.
class Motion final : public motion::MotionService {
 public:
  motion::UpdateHandler handler;
  class Manager final : public motion::MotionManager {
   public:
    explicit Manager(Motion& m) : m_(m) {}
    void start_updates(motion::UpdateHandler h) override { m_.handler = std::move(h); }
    void stop_updates() override { m_.handler = nullptr; }
    Motion& m_;
  };
  motion::AuthorizationStatus authorization_status() const override {
    return motion::AuthorizationStatus::authorized;
  }
  std::unique_ptr<motion::MotionManager> make_manager() override { return std::make_unique<Manager>(*this); }
};

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// An inotify descriptor that notes every file moved into `folders`. It also notes creations and
// moves out, so that two renames over the same target in a row stay two events (the kernel
// merges identical events that follow each other).
int watch_renames(const std::vector<std::filesystem::path>& folders) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  for (const auto& folder : folders)
    ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO);
  return fd;
}

// The files moved into the watched folders so far, a ".new" file renamed over its target each.
int count_renames(int fd) {
  int count = 0;
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return count;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_MOVED_TO) != 0) ++count;
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace

int main() {
  const auto folder = std::filesystem::temp_directory_path() / ("kestrova-bench-monitor-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  static Host host;
  static Clock clock;
  static Properties properties;
  static Motion service;
  listen::install_output_properties(properties);
  motion::install_service(service);
  auto receiver = monitor::install(kestrova_app::agent::StateFile(folder / monitor::kSavedFile), monitor::Saved{},
                                   core::outbox::Outbox::open(folder / "outbox", [] { return clock.wall(); }),
                                   host, clock);
  monitor::with_saved([](monitor::Saved& saved) {
    saved.frames["A4-83-E7-12-34-56:output"] =
        core::posture::math::GravityFrame::capture({0, 0, -1});
  });
  const auto trace = kestrova_motion_trace::generate(*kestrova_motion_trace::scenario("hour", 5));
  monitor::Sampler sampler(std::move(receiver));
  const int watch = watch_renames({folder, folder / "outbox"});
  set_output(properties, "A4-83-E7-12-34-56:output", "AirPods Pro", 0.5f);

  std::size_t next = 0;
  double sensor = trace.front().time;
  const double start = cpu_seconds();
  for (int second = 0; second < kSeconds; ++second) {
    if (second % 5 == 0) {
      const float volume = 0.3f + 0.1f * float(second % 20 / 5);
      if (second == 40) {
        set_output(properties, "00-11-22-33-44-55:output", "AirPods Max", volume);
      } else {
        set_output(properties, second >= 40 ? "00-11-22-33-44-55:output" : "A4-83-E7-12-34-56:output",
                   second >= 40 ? "AirPods Max" : "AirPods Pro", volume);
      }
    }
    sensor += 1.0;
    while (next < trace.size() && trace[next].time < sensor) {
      const auto& s = trace[next++];
      if (!service.handler) continue;
      motion::DeviceMotion m{s.time, s.attitude, s.gravity, s.user_acceleration, s.rotation_rate,
                             std::int64_t(s.location)};
      service.handler(&m);
    }
    sampler.round();
    clock.sleep(monitor::kPassPause);
  }
  const double cpu = cpu_seconds() - start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  kestrova_bench::figure("monitor.cpu_us_per_second", cpu * 1e6 / kSeconds, "us");
  kestrova_bench::figure("monitor.rss_mb", double(usage.ru_maxrss) / 1024.0, "MB");

  // The run's durable writes (each a rename over its target) and what one costs on this
  // machine, measured beside the run: the design pays one, flushes included, per queued line
  // (its sequence number) and per saved change of the record. What the loop costs beyond them
  // is the monitor's own work.
  const int writes = count_renames(watch);
  std::string record;
  monitor::with_saved([&](monitor::Saved& saved) { record = core::json::dump(monitor::to_json(saved)); });
  const double before_writes = cpu_seconds();
  for (int i = 0; i < kWriteSamples; ++i) (void)core::vault::write(folder / "scratch.json", record);
  const double write_us = (cpu_seconds() - before_writes) * 1e6 / kWriteSamples;
  kestrova_bench::figure("monitor.durable_writes", writes, "writes");
  kestrova_bench::figure("monitor.durable_write_us", write_us, "us");
  kestrova_bench::figure("monitor.beyond_writes_us_per_second", (cpu * 1e6 - writes * write_us) / kSeconds, "us");
  std::filesystem::remove_all(folder);
  // Live-report threads may still run: leave without static destructors.
  std::fflush(stdout);
  _exit(0);
}
