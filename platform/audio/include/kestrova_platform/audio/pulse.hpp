// The audio property table on Linux, read from a PulseAudio server (PulseAudio itself or
// PipeWire's PulseAudio service) through libpulse.
//
// The system object answers the default output: the server's default sink, as a device
// identifier. Every device property is read live from that sink (see sink.hpp for how each
// property maps); a `has` and the `read` of the same property right after it share one
// exchange with the server. The connection is made on first use, kept for later reads, and made again
// after the server went away; when it cannot be made, reads fail at once for the next ten
// seconds before another attempt. Every exchange with the server has a time limit, so a stuck
// server cannot stall the caller.
//
//   static kestrova_platform::audio::PulseProperties table;
//   kestrova_core::listen::install_output_properties(table);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kestrova_core/listen/output.hpp"
#include "kestrova_platform/audio/sink.hpp"

namespace kestrova_platform::audio {

// Device identifiers are sink indexes moved past the system object's identifier.
inline constexpr kestrova_core::listen::ObjectId kFirstSinkObject = 0x100;

class PulseProperties : public kestrova_core::listen::PropertyTable {
 public:
  // Talks to `server` (a libpulse server string such as "unix:/run/user/1000/pulse/native"),
  // or to the server libpulse finds by itself when none is given. Never starts a server.
  explicit PulseProperties(std::optional<std::string> server = std::nullopt);
  ~PulseProperties() override;
  PulseProperties(const PulseProperties&) = delete;
  PulseProperties& operator=(const PulseProperties&) = delete;

  bool has(kestrova_core::listen::ObjectId object,
           const kestrova_core::listen::PropertyAddress& address) override;
  std::optional<std::vector<std::uint8_t>> read(
      kestrova_core::listen::ObjectId object,
      const kestrova_core::listen::PropertyAddress& address) override;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace kestrova_platform::audio
