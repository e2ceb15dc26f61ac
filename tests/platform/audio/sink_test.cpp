/*
 * Checks how the description of one audio sink is turned into the raw bytes that answer a property
 * request. Cases fill in a Sink by hand, ask for a property by selector, scope and element, and
 * decode the answer through small helpers. A property the sink does not have comes back as nullopt
 * through every helper, so "absent" and "zero" stay different results. No audio server takes part.
 */
#include "kestrova_platform/audio/sink.hpp"

#include <cstring>

#include <gtest/gtest.h>

using namespace kestrova_platform::audio;
namespace listen = kestrova_core::listen;

namespace {

// The bytes are copied out because a byte buffer may not be read through a pointer to a wider
// type.
std::optional<std::uint32_t> u32(const Sink& sink, listen::PropertyAddress address) {
  auto bytes = sink_property(sink, address);
  if (!bytes) return std::nullopt;
  EXPECT_EQ(bytes->size(), 4u);
  std::uint32_t value;
  std::memcpy(&value, bytes->data(), 4);
  return value;
}

// Goes through u32 for the size check, then reads the same four bytes as a float: 0x3E800000
// becomes 0.25.
std::optional<float> f32(const Sink& sink, listen::PropertyAddress address) {
  auto raw = u32(sink, address);
  if (!raw) return std::nullopt;
  float value;
  std::memcpy(&value, &*raw, 4);
  return value;
}

// Asks in the global scope only, so a property that exists just for the output scope is absent
// here.
std::optional<std::string> text(const Sink& sink, std::uint32_t selector) {
  auto bytes = sink_property(sink, {selector, listen::kScopeGlobal, listen::kElementMain});
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Returns a new sink on each call, so a case can change fields without affecting the next one. The
// address is in lower case to show that the uid puts it in upper case.
Sink bluetooth_sink() {
  Sink sink;
  sink.name = "bluez_output.A4_83_E7_12_34_56.1";
  sink.description = "AirPods Pro";
  sink.bus = "bluetooth";
  sink.addresses = {"a4:83:e7:12:34:56"};
  sink.channel_volumes = {0.25, 0.5};
  return sink;
}

const listen::PropertyAddress kTransport{listen::kTransportType, listen::kScopeGlobal, listen::kElementMain};
const listen::PropertyAddress kSource{listen::kDataSource, listen::kScopeOutput, listen::kElementMain};

}  // namespace

TEST(SinkProperties, BluetoothUidComesFromTheAddressProperty) {
  struct Case {
    std::vector<std::string> addresses;
    std::string bus;
    std::string uid;
  };
  const std::string name = "bluez_output.A4_83_E7_12_34_56.1";
  // A usable address has six hex pairs, split by colons, dashes or underscores, and gives upper
  // case with dashes plus ":output". Five pairs, a "G" or an empty list fall back to the sink
  // name, an entry that is no address is passed over, and on usb even a good address is ignored.
  const Case cases[] = {
      {{"a4:83:e7:12:34:56"}, "bluetooth", "A4-83-E7-12-34-56:output"},
      {{"A4_83_E7_12_34_56"}, "bluetooth", "A4-83-E7-12-34-56:output"},
      {{"/org/bluez/hci0", "A4-83-E7-12-34-56"}, "bluetooth", "A4-83-E7-12-34-56:output"},
      {{"A4:83:E7:12:34"}, "bluetooth", name},
      {{"A4:83:E7:12:34:5G"}, "bluetooth", name},
      {{}, "bluetooth", name},
      {{"A4:83:E7:12:34:56"}, "usb", name},
  };
  for (const auto& c : cases) {
    auto sink = bluetooth_sink();
    sink.addresses = c.addresses;
    sink.bus = c.bus;
    EXPECT_EQ(text(sink, listen::kDeviceUid), c.uid) << c.bus << " " << c.addresses.size();
  }
  EXPECT_EQ(text(bluetooth_sink(), listen::kObjectName), "AirPods Pro");
}

TEST(SinkProperties, TransportAndHeadphoneSourceFromBusAndPort) {
  struct Case {
    std::string bus;
    std::optional<std::string> port;
    PortKind kind;
    std::optional<std::uint32_t> transport;
    std::optional<std::uint32_t> source;
  };
  const auto ispk = listen::four_cc("ispk");
  // The bus decides the transport, except that an HDMI port on pci makes it HDMI. The source
  // depends on the port: none gives no source, headphones give their own code, and other ports
  // give "ispk". An empty or unknown bus has no transport.
  const Case cases[] = {
      {"bluetooth", std::nullopt, PortKind::other, listen::kTransportBluetooth, std::nullopt},
      {"usb", "analog-output", PortKind::other, listen::kTransportUsb, ispk},
      {"pci", "analog-output-headphones", PortKind::headphones, listen::kTransportBuiltIn,
       listen::kDataSourceHeadphones},
      {"pci", "analog-output-speaker", PortKind::other, listen::kTransportBuiltIn, ispk},
      {"pci", "hdmi-output-0", PortKind::hdmi, listen::kTransportHdmi, ispk},
      {"platform", std::nullopt, PortKind::other, listen::kTransportBuiltIn, std::nullopt},
      {"", std::nullopt, PortKind::other, std::nullopt, std::nullopt},
      {"firewire", std::nullopt, PortKind::other, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto sink = bluetooth_sink();
    sink.bus = c.bus;
    sink.port = c.port;
    sink.port_kind = c.kind;
    EXPECT_EQ(u32(sink, kTransport), c.transport) << c.bus << " " << c.port.value_or("");
    EXPECT_EQ(u32(sink, kSource), c.source) << c.bus << " " << c.port.value_or("");
  }
}

TEST(SinkProperties, VolumesMuteAndRunning) {
  auto sink = bluetooth_sink();
  sink.channel_volumes = {0.25, 1.5};
  sink.muted = true;
  sink.running = true;
  // The main volume is the loudest channel and is not capped at 1. Both values are exact in
  // binary, so comparing them with == holds.
  EXPECT_EQ(f32(sink, {listen::kVirtualMainVolume, listen::kScopeOutput, 0}), 1.5f);
  // Channels count from 1: element 2 reads channel_volumes[1], while 0 and 3 fall outside the two
  // channels and are absent.
  EXPECT_EQ(f32(sink, {listen::kVolumeScalar, listen::kScopeOutput, 0}), std::nullopt);
  EXPECT_EQ(f32(sink, {listen::kVolumeScalar, listen::kScopeOutput, 1}), 0.25f);
  EXPECT_EQ(f32(sink, {listen::kVolumeScalar, listen::kScopeOutput, 2}), 1.5f);
  EXPECT_EQ(f32(sink, {listen::kVolumeScalar, listen::kScopeOutput, 3}), std::nullopt);
  EXPECT_EQ(u32(sink, {listen::kMute, listen::kScopeOutput, 0}), 1u);
  EXPECT_EQ(u32(sink, {listen::kRunningSomewhere, listen::kScopeGlobal, 0}), 1u);
  sink.muted = false;
  sink.running = false;
  // Without channels there is no loudest one, so the main volume becomes absent and not 0, whereas
  // a cleared flag still answers 0.
  sink.channel_volumes.clear();
  EXPECT_EQ(u32(sink, {listen::kMute, listen::kScopeOutput, 0}), 0u);
  EXPECT_EQ(u32(sink, {listen::kRunningSomewhere, listen::kScopeGlobal, 0}), 0u);
  EXPECT_EQ(f32(sink, {listen::kVirtualMainVolume, listen::kScopeOutput, 0}), std::nullopt);
  // Properties asked in the wrong scope, or unknown ones, are absent.
  EXPECT_EQ(u32(sink, {listen::kMute, listen::kScopeGlobal, 0}), std::nullopt);
  EXPECT_EQ(text(sink, listen::kDataSource), std::nullopt);
  EXPECT_EQ(u32(sink, {listen::four_cc("abcd"), listen::kScopeOutput, 0}), std::nullopt);
}
