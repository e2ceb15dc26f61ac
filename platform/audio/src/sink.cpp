/*
 * Answers property questions from a `Sink` record alone, without talking to the server.
 * `sink_property` chooses by scope, the two functions it calls choose by selector, and `bytes_of`
 * turns the value into bytes: numbers as four bytes in the machine's own order, texts without a
 * terminating zero. An empty optional means that the sink lacks the property, and
 * `PulseProperties::has` turns that into false.
 */
#include "kestrova_platform/audio/sink.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kestrova_platform::audio {
namespace {

namespace listen = kestrova_core::listen;

// Six pairs of digits and the five separators between them: 12 + 5 = 17.
constexpr std::size_t kAddressLength = 17;
constexpr std::string_view kUidSuffix = ":output";
constexpr std::uint32_t kInternalSpeaker = listen::four_cc("ispk");
constexpr std::string_view kBuiltInBuses[] = {"pci", "platform", "isa"};

std::vector<std::uint8_t> bytes_of(std::uint32_t value) {
  std::vector<std::uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

std::vector<std::uint8_t> bytes_of(float value) {
  std::vector<std::uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string uid_of(const Sink& sink) {
  // Addresses are tried in order and malformed ones are passed over, so a Bluetooth sink without a
  // usable address still gets its name as uid.
  if (sink.bus == "bluetooth")
    for (const auto& address : sink.addresses)
      if (auto uid = bluetooth_uid(address)) return *uid;
  return sink.name;
}

std::optional<std::uint32_t> transport_of(const Sink& sink) {
  if (sink.bus == "bluetooth") return listen::kTransportBluetooth;
  if (sink.bus == "usb") return listen::kTransportUsb;
  // Tested before the built-in buses, because an HDMI port on a "pci" card would otherwise be
  // reported as built-in.
  if (sink.port_kind == PortKind::hdmi) return listen::kTransportHdmi;
  if (std::find(std::begin(kBuiltInBuses), std::end(kBuiltInBuses), sink.bus) != std::end(kBuiltInBuses))
    return listen::kTransportBuiltIn;
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> global_property(const Sink& sink, std::uint32_t selector) {
  switch (selector) {
    case listen::kDeviceUid: return bytes_of(uid_of(sink));
    case listen::kObjectName: return bytes_of(sink.description);
    case listen::kTransportType:
      if (auto code = transport_of(sink)) return bytes_of(*code);
      return std::nullopt;
    // The cast selects the four-byte integer overload; a plain bool would be ambiguous between
    // that one and the float one.
    case listen::kRunningSomewhere: return bytes_of(std::uint32_t(sink.running));
    default: return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> output_property(const Sink& sink, std::uint32_t selector,
                                                         std::uint32_t element) {
  const auto& volumes = sink.channel_volumes;
  switch (selector) {
    case listen::kDataSource:
      if (!sink.port || element != listen::kElementMain) return std::nullopt;
      return bytes_of(sink.port_kind == PortKind::headphones ? listen::kDataSourceHeadphones
                                                             : kInternalSpeaker);
    case listen::kVirtualMainVolume:
      // The maximum of an empty list would dereference its end, so a sink without channels has to
      // leave here. Channels at 0.4 and 0.7 give 0.7.
      if (volumes.empty() || element != listen::kElementMain) return std::nullopt;
      return bytes_of(float(*std::max_element(volumes.begin(), volumes.end())));
    case listen::kVolumeScalar:
      // Elements count channels from 1: with two channels, element 2 reads `volumes[1]` and
      // element 3 is absent.
      if (element == listen::kElementMain || element > volumes.size()) return std::nullopt;
      return bytes_of(float(volumes[element - 1]));
    case listen::kMute:
      if (element != listen::kElementMain) return std::nullopt;
      return bytes_of(std::uint32_t(sink.muted));
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> sink_property(const Sink& sink,
                                                       const listen::PropertyAddress& address) {
  if (address.scope == listen::kScopeGlobal) {
    if (address.element != listen::kElementMain) return std::nullopt;
    return global_property(sink, address.selector);
  }
  if (address.scope == listen::kScopeOutput) return output_property(sink, address.selector, address.element);
  return std::nullopt;
}

std::optional<std::string> bluetooth_uid(std::string_view address) {
  if (address.size() != kAddressLength) return std::nullopt;
  std::string uid;
  for (std::size_t i = 0; i < kAddressLength; ++i) {
    const char c = address[i];
    // Indexes 2, 5, 8, 11 and 14 hold separators. Each is checked on its own, so mixed ones pass,
    // and all come out as "-": "a4:83_e7-12:34:56" becomes "A4-83-E7-12-34-56".
    if (i % 3 == 2) {
      if (c != ':' && c != '-' && c != '_') return std::nullopt;
      uid += '-';
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      uid += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return uid += kUidSuffix;
}

}  // namespace kestrova_platform::audio
