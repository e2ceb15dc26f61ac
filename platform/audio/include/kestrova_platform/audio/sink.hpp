// A PulseAudio sink as the audio property table sees it.
//
// The backend copies what it needs of a sink into a `Sink` record; `sink_property` answers the
// table's questions from it:
//   uid        the Bluetooth address as "A4-83-E7-12-34-56:output" for a Bluetooth sink whose
//              address property holds one, else the sink's name
//   lnam       the description
//   tran       from the bus: bluetooth → 'blue', usb → 'usb ', an HDMI port → 'hdmi', a
//              built-in bus (pci, platform, isa) → 'bltn'; absent for other buses
//   ssrc       with an active port: 'hdpn' for headphones (or a headset), else 'ispk'
//   vmvc       the loudest channel over the norm volume (channels may go above 1)
//   volm       channel n (elements 1, 2, …) over the norm; the main element is absent
//   mute       1 or 0
//   gone       1 while the sink is running (some stream plays), else 0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_core/listen/output.hpp"

namespace kestrova_platform::audio {

// The sink port kinds the mapping tells apart.
enum class PortKind : std::uint8_t { other, headphones, hdmi };

struct Sink {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::string bus;                     // the device.bus property
  std::vector<std::string> addresses;  // Bluetooth address properties, most specific first
  std::optional<std::string> port;     // the active port's name
  PortKind port_kind = PortKind::other;
  std::vector<double> channel_volumes;  // each over the norm volume
  bool muted = false;
  bool running = false;
};

// The property's bytes; nullopt when the sink does not have it.
std::optional<std::vector<std::uint8_t>> sink_property(const Sink& sink,
                                                       const kestrova_core::listen::PropertyAddress& address);

// A Bluetooth address written with ":", "-" or "_" between six pairs of hexadecimal digits, as
// the uid of its output: "A4-83-E7-12-34-56:output"; nullopt for any other text.
std::optional<std::string> bluetooth_uid(std::string_view address);

}  // namespace kestrova_platform::audio
