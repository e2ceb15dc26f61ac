// The motion trace file: the samples of a recording as CSV, one line each.
//
//   time,qx,qy,qz,qw,gx,gy,gz,ux,uy,uz,rx,ry,rz,location
//   1000,0,0,0,1,0,0.001,-1,0.004,-0.002,0.01,0.013,-0.02,0.007,1
//
// Numbers are written in the shortest form that reads back to the same double; the location
// is 0 (unspecified), 1 (left) or 2 (right). The motion source's replay reads this format.
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>
#include <vector>

#include "kestrova_core/error.hpp"
#include "kestrova_core/posture/sample.hpp"

namespace kestrova_motion_trace {

inline constexpr std::string_view kTraceHeader =
    "time,qx,qy,qz,qw,gx,gy,gz,ux,uy,uz,rx,ry,rz,location";

// Writes the header and one line per sample.
void write_trace(std::ostream& out, std::span<const kestrova_core::posture::HeadSample> samples);

// Reads a whole trace. Fails, naming the line, on a missing or different header, a line
// without exactly 15 fields, a field that is not a number, or an unknown location.
kestrova_core::Result<std::vector<kestrova_core::posture::HeadSample>> read_trace(std::istream& in);

}  // namespace kestrova_motion_trace
