// One default-output snapshot through the PulseAudio property table, with its connection kept
// between snapshots, against a private daemon whose default sink is Bluetooth AirPods.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "figure.hpp"
#include "kestrova_core/listen/output.hpp"
#include "kestrova_platform/audio/pulse.hpp"
#include "support/pulse_daemon.hpp"

namespace {

constexpr int kWarmUp = 50;
constexpr int kRounds = 2000;

}  // namespace

int main() {
  kestrova_test::PulseDaemon daemon({
      "load-module module-null-sink sink_name=bluez_output.A4_83_E7_12_34_56.1 "
      "sink_properties='device.description=\"AirPods Pro\" device.bus=bluetooth "
      "api.bluez5.address=A4:83:E7:12:34:56'",
      "set-default-sink bluez_output.A4_83_E7_12_34_56.1",
  });
  daemon.use_in_this_process();
  kestrova_platform::audio::PulseProperties table(daemon.server());

  for (int i = 0; i < kWarmUp; ++i)
    if (!kestrova_core::listen::output_snapshot(table)) {
      std::fprintf(stderr, "no default output\n");
      return 1;
    }

  std::vector<double> millis;
  millis.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto output = kestrova_core::listen::output_snapshot(table);
    const auto end = std::chrono::steady_clock::now();
    if (!output) return 1;
    millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(millis.begin(), millis.end());
  double total = 0;
  for (double m : millis) total += m;
  kestrova_bench::figure("audio.snapshot_ms", total / kRounds, "ms");
  kestrova_bench::figure("audio.snapshot_p99_ms", millis[kRounds * 99 / 100], "ms");
  return 0;
}
