// The application soak: the whole program (probe build) paired with the service double and run
// for a long time (KESTROVA_SOAK_MINUTES, 60 by default) with the looping desk scenario and a
// tone on a private sound server, while the service drops connections and answers 500 and 429
// at random and is restarted twice (keeping its store). Afterwards every telemetry line the
// outbox numbered must have reached the service exactly once, and the program's resident size
// must not have grown:
//
//   figure app.soak_minutes <minutes> min
//   figure app.soak_lines <lines> lines
//   figure app.soak_lost <count> lines           (must be 0)
//   figure app.soak_duplicated <count> lines     (must be 0)
//   figure app.rss_growth_mb <growth> MB         (target: at most 5 over the hour)
//   figure app.web_rss_growth_mb <growth> MB     (its WebKit processes, for comparison)
//
// Run by bench/soak.sh under a virtual display and a private bus and keyring; scripts/bench
// runs it only when asked with --soak.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "figure.hpp"  // IWYU pragma: keep
#include "support/app_run.hpp"
#include "support/pulse_daemon.hpp"
#include "support/service_double.hpp"
#include "support/temp_dir.hpp"

namespace {

using kestrova_bench::figure;
using kestrova_test::click_last_button;
using kestrova_test::screen_is;
using namespace std::chrono_literals;
using kestrova_core::json::Value;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kStartWait = 180s;
constexpr auto kEventWait = 90s;
// The first minutes settle (page caches, the socket, the first uploads) before the resident
// size that growth is measured from.
constexpr double kSettleShare = 0.1;
constexpr auto kFaultEvery = 4s;
// One fault in this many ticks goes to every path; a quarter of them are resets.
constexpr int kFaultChance = 2;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "soak: %s\n", why.c_str());
  std::exit(1);
}

void require(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// The double on a fixed port, CA folder and store, so that a restart is the same service.
class RestartableService {
 public:
  explicit RestartableService(const fs::path& folder) : folder_(folder) { start(); }

  kestrova_test::ServiceDouble& operator*() { return *double_; }
  kestrova_test::ServiceDouble* operator->() { return double_.get(); }

  void restart() {
    double_.reset();
    start();
  }

 private:
  void start() {
    kestrova_test::ServiceDouble::Options options;
    options.arguments = {"--dir", (folder_ / "ca").string(), "--state", (folder_ / "store").string()};
    if (!port_.empty()) options.arguments.insert(options.arguments.end(), {"--port", port_, "--control-port", control_});
    double_ = std::make_unique<kestrova_test::ServiceDouble>(options);
    port_ = double_->base_url().substr(double_->base_url().rfind(':') + 1);
    control_ = double_->control_url().substr(double_->control_url().rfind(':') + 1);
  }

  fs::path folder_;
  std::string port_;
  std::string control_;
  std::unique_ptr<kestrova_test::ServiceDouble> double_;
};

// Scripts one random fault for the next request to any path: a reset, a 500 or a 429.
void random_fault(kestrova_test::ServiceDouble& service, std::mt19937& random) {
  switch (std::uniform_int_distribution<int>(0, 3)(random)) {
    case 0:
      service.script("*", {{"kind", "reset"}});
      break;
    case 1:
      service.script("*", {{"kind", "reset"}, {"perform", true}});
      break;
    case 2:
      service.script("*", {{"kind", "status"}, {"status", 500}, {"code", "90004"}});
      break;
    default:
      service.script("*", {{"kind", "status"}, {"status", 429}, {"retryAfter", 3}});
      break;
  }
}

}  // namespace

int main() {
  const char* minutes_text = std::getenv("KESTROVA_SOAK_MINUTES");
  const double minutes = minutes_text ? std::atof(minutes_text) : 60;
  require(minutes > 0, "KESTROVA_SOAK_MINUTES must be a positive number of minutes");
  require(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "run under bench/soak.sh (a private bus)");

  kestrova_test::TempDir folder;
  RestartableService service(folder.path());
  kestrova_test::PulseDaemon sound(kestrova_test::headphone_sink_script(0.35));
  const fs::path desk = folder / "desk.csv";
  kestrova_test::write_scenario(desk, "desk", 11);
  auto environment = [&] { return kestrova_test::app_environment(*service, sound, desk); };

  kestrova_test::AppProgram program(folder.path(), environment());
  require(program.wait_page(screen_is("pairing"), kStartWait), "the pairing screen did not show");
  if (const auto failed = kestrova_test::pair_to_dashboard(program, service->pairing_code(), kEventWait)) fail(*failed);
  require(program.wait_page("return document.querySelector('[data-posture=\"needsCalibration\"]') !== null",
                            kEventWait),
          "posture did not ask for a calibration");
  require(program.script(click_last_button("[data-posture=\"needsCalibration\"]")).has_value(), "calibrate failed");

  const auto total = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  const auto start = Clock::now();
  const auto settled = start + std::chrono::duration_cast<Clock::duration>(total * kSettleShare);
  const auto restarts = std::vector<Clock::time_point>{start + total / 3, start + 2 * total / 3};
  std::size_t restarted = 0;
  std::optional<double> settled_mib, settled_web_mib;
  double last_mib = 0, last_web_mib = 0;
  std::mt19937 random(20261216);
  while (Clock::now() - start < total) {
    std::this_thread::sleep_for(kFaultEvery);
    require(program.wait_exit(0s) == -1, "the program ended during the soak");
    if (restarted < restarts.size() && Clock::now() >= restarts[restarted]) {
      service.restart();
      ++restarted;
      continue;
    }
    if (std::uniform_int_distribution<int>(0, kFaultChance - 1)(random) == 0) random_fault(*service, random);
    last_mib = program.resident_mib(false);
    last_web_mib = program.resident_mib(true) - last_mib;
    if (!settled_mib && Clock::now() >= settled) {
      settled_mib = last_mib;
      settled_web_mib = last_web_mib;
    }
  }

  // The service recovers: no more faults, the headphones come off, and everything goes up.
  service->clear_faults();
  require(sound.run({"pactl", "set-default-sink", std::string(kestrova_test::kSpeakerSink)}) == 0,
          "switching the output failed");
  auto received = kestrova_test::wait_all_received(*service, 600s);
  const double growth = last_mib - settled_mib.value_or(last_mib);
  figure("app.soak_minutes", minutes, "min");
  figure("app.soak_lines", double(received.highest), "lines");
  figure("app.soak_lost", double(received.missing.size()), "lines");
  figure("app.soak_duplicated", double(received.duplicates.size()), "lines");
  figure("app.rss_growth_mb", growth, "MB");
  figure("app.web_rss_growth_mb", last_web_mib - settled_web_mib.value_or(last_web_mib), "MB");
  require(received.highest > 0, "no telemetry reached the service");
  require(received.highest >= kestrova_test::outbox_sequence(), "lines were still queued at the end");
  return received.missing.empty() && received.duplicates.empty() ? 0 : 1;
}
