// The PulseAudio property table against a real daemon: a null sink that says it is Bluetooth
// AirPods, volume and mute set with pactl, playback with pacat.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova_core/listen/headphone_key.hpp"
#include "kestrova_core/listen/output.hpp"
#include "kestrova_core/listen/route.hpp"
#include "kestrova_platform/audio/pulse.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

using namespace kestrova_core::listen;
using kestrova_platform::audio::PulseProperties;
using kestrova_test::PulseDaemon;

namespace {

const std::string kAirPods = "bluez_output.A4_83_E7_12_34_56.1";
const std::string kSpeaker = "alsa_output.pci-0000_00_1f.3.analog-stereo";

const std::vector<std::string> kScript = {
    "load-module module-null-sink sink_name=" + kAirPods +
        " sink_properties='device.description=\"AirPods Pro\" device.bus=bluetooth "
        "api.bluez5.address=A4:83:E7:12:34:56'",
    "load-module module-null-sink sink_name=" + kSpeaker +
        " sink_properties='device.description=\"Built-in Audio Analog Stereo\" device.bus=pci'",
    "set-default-sink " + kAirPods,
};

// The daemon's state changes a moment after the command that asks for it; poll for it.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST(PulseProperties, SnapshotAndClassificationOfARealServer) {
  PulseDaemon daemon(kScript);
  daemon.use_in_this_process();
  PulseProperties table(daemon.server());

  ASSERT_EQ(daemon.run({"pactl", "set-sink-volume", kAirPods, "40%"}), 0);
  ASSERT_EQ(daemon.run({"pactl", "set-sink-mute", kAirPods, "1"}), 0);
  auto output = output_snapshot(table);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->uid, "A4-83-E7-12-34-56:output");
  EXPECT_EQ(output->name, "AirPods Pro");
  EXPECT_NEAR(output->volume, 0.4, 1e-4);
  EXPECT_TRUE(output->muted);
  EXPECT_FALSE(output->running);
  EXPECT_EQ(output->transport, Transport::bluetooth);
  EXPECT_EQ(headphone_key(*output->uid), headphone_key("A4:83:E7:12:34:56"));
  auto [route, model] = classify(output->transport, output->name.value_or(""));
  EXPECT_EQ(route, Route::airpods);
  EXPECT_EQ(model, "AirPods Pro");

  // The loudest channel is the volume; unmuted reads back.
  ASSERT_EQ(daemon.run({"pactl", "set-sink-volume", kAirPods, "30%", "70%"}), 0);
  ASSERT_EQ(daemon.run({"pactl", "set-sink-mute", kAirPods, "0"}), 0);
  output = output_snapshot(table);
  ASSERT_TRUE(output);
  EXPECT_NEAR(output->volume, 0.7, 1e-4);
  EXPECT_FALSE(output->muted);

  // Playing makes the sink run; it stops running when the player goes.
  {
    auto player = daemon.spawn({"pacat", "--playback", "--raw", "--device=" + kAirPods}, "/dev/zero");
    EXPECT_TRUE(eventually([&] { return output_snapshot(table).value_or(Output{}).running; }));
  }
  EXPECT_TRUE(eventually([&] {
    auto now = output_snapshot(table);
    return now && !now->running;
  }));

  // Another default output: a built-in sink without ports is a speaker, named by its sink.
  ASSERT_EQ(daemon.run({"pactl", "set-default-sink", kSpeaker}), 0);
  output = output_snapshot(table);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->uid, kSpeaker);
  EXPECT_EQ(output->name, "Built-in Audio Analog Stereo");
  EXPECT_EQ(output->transport, Transport::speaker_or_display);
  EXPECT_EQ(classify(output->transport, *output->name).first, Route::speaker);

  // No sink at all: no default output.
  ASSERT_EQ(daemon.run({"pactl", "unload-module", "module-null-sink"}), 0);
  EXPECT_FALSE(output_snapshot(table));

  // The server gone: no default output, at once and without waiting for it.
  daemon.stop();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(output_snapshot(table));
  EXPECT_FALSE(output_snapshot(table));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
}

TEST(PulseProperties, AServerThatComesBackIsFoundAgain) {
  PulseDaemon daemon(kScript);
  daemon.use_in_this_process();
  PulseProperties table(daemon.server());
  ASSERT_TRUE(output_snapshot(table));
  daemon.stop();
  EXPECT_FALSE(output_snapshot(table));
  daemon.restart();
  auto output = output_snapshot(table);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->name, "AirPods Pro");
}

// A socket that takes connections and never answers: each attempt to connect leaves one
// connection waiting in its queue.
TEST(PulseProperties, AServerThatCannotBeReachedIsNotAskedOnEveryRead) {
  kestrova_test::TempDir folder;
  const std::string path = (folder.path() / "native").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  const auto connections = [&] {
    int count = 0;
    for (int taken; (taken = ::accept(listener, nullptr, nullptr)) >= 0; ++count) ::close(taken);
    return count;
  };

  PulseProperties table("unix:" + path);
  EXPECT_FALSE(output_snapshot(table));
  EXPECT_EQ(connections(), 1);
  // Right after a failed attempt the table answers at once, without connecting again.
  EXPECT_FALSE(output_snapshot(table));
  EXPECT_FALSE(output_snapshot(table));
  EXPECT_EQ(connections(), 0);
  ::close(listener);
}
