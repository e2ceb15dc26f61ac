// Motion trace files: recorded headphone motion, one sample a line.
//
// A trace is CSV text with the header
//   time,qx,qy,qz,qw,gx,gy,gz,ux,uy,uz,rx,ry,rz,location
// and then one sample a line: the sensor time in seconds, the attitude quaternion, gravity and
// user acceleration in g, the rotation rate in rad/s, and the sensor location (0 unspecified,
// 1 left, 2 right). Blank lines are skipped. A sample with a value that is not finite is
// dropped; a line that cannot be read, or a time that does not increase, refuses the trace.
#pragma once

#include <filesystem>
#include <istream>
#include <string_view>
#include <vector>

#include "kestrova_core/error.hpp"
#include "kestrova_core/posture/motion.hpp"

namespace kestrova_platform::motion {

inline constexpr std::string_view kTraceHeader =
    "time,qx,qy,qz,qw,gx,gy,gz,ux,uy,uz,rx,ry,rz,location";

// The samples of a trace, in order.
kestrova_core::Result<std::vector<kestrova_core::posture::motion::DeviceMotion>> read_trace(
    std::istream& in);

// The samples of the trace file at `path`.
kestrova_core::Result<std::vector<kestrova_core::posture::motion::DeviceMotion>> read_trace_file(
    const std::filesystem::path& path);

}  // namespace kestrova_platform::motion
