/*
 * Turns trace text into samples, stopping at the first line it cannot accept. Each line is cut
 * into trimmed fields, the fields are parsed as numbers, and only then are the values checked and
 * stored. Errors carry the line number, and the file reader adds the path. A trace with just the
 * header succeeds with an empty vector, so callers must check for that.
 */
#include "kestrova_platform/motion/trace.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string>

namespace kestrova_platform::motion {
namespace {

using kestrova_core::fail;
using kestrova_core::Result;
using kestrova_core::posture::motion::DeviceMotion;

constexpr std::size_t kFields = 15;
constexpr std::array<std::string_view, kFields> kFieldNames = {
    "time", "qx", "qy", "qz", "qw", "gx", "gy", "gz", "ux", "uy", "uz", "rx", "ry", "rz", "location"};
constexpr std::size_t kLocationField = kFields - 1;

// Carriage returns count as blanks, so files with Windows line ends read the same.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

template <class T>
bool parse_number(std::string_view text, T& value) {
  // The whole field must be used up: "1.5" passes, "1.5x" and an empty field do not. For doubles
  // "nan" and "inf" do parse, which is why finiteness is checked separately.
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc() && stop == end;
}

std::string at_line(std::size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

}  // namespace

Result<std::vector<DeviceMotion>> read_trace(std::istream& in) {
  std::string line;
  if (!std::getline(in, line) || trimmed(line) != kTraceHeader)
    return fail(at_line(1, "expected the header \"" + std::string(kTraceHeader) + "\""));

  std::vector<DeviceMotion> samples;
  for (std::size_t number = 2; std::getline(in, line); ++number) {
    const std::string_view text = trimmed(line);
    if (text.empty()) continue;

    // These views point into `line` and hold only until the next getline.
    std::array<std::string_view, kFields> fields;
    std::size_t count = 0;
    for (std::size_t start = 0;; ++count) {
      const auto comma = text.find(',', start);
      // Surplus fields are counted but not stored, so the array is not overrun and the message
      // gives the real count.
      if (count < kFields) fields[count] = trimmed(text.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // The loop leaves before counting the last field: "a,b" ends it with count 1, and this makes
    // it 2.
    if (++count != kFields)
      return fail(at_line(number, "expected " + std::to_string(kFields) + " fields, found " +
                                      std::to_string(count)));

    std::array<double, kLocationField> values;
    for (std::size_t i = 0; i < kLocationField; ++i)
      if (!parse_number(fields[i], values[i]))
        return fail(at_line(number, "\"" + std::string(kFieldNames[i]) + "\" is not a number"));
    std::int64_t location = 0;
    if (!parse_number(fields[kLocationField], location))
      return fail(at_line(number, "\"location\" is not an integer"));

    if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); }))
      continue;
    // The comparison is with the last sample kept, since dropped ones have already been skipped.
    if (!samples.empty() && !(values[0] > samples.back().timestamp))
      return fail(at_line(number, "the time does not increase"));

    DeviceMotion sample;
    sample.timestamp = values[0];
    sample.quaternion = {values[1], values[2], values[3], values[4]};
    sample.gravity = {values[5], values[6], values[7]};
    sample.user_acceleration = {values[8], values[9], values[10]};
    sample.rotation_rate = {values[11], values[12], values[13]};
    sample.sensor_location = location;
    samples.push_back(sample);
  }
  // getline also stops on a read error, which would otherwise pass for the end of the trace.
  if (in.bad()) return fail("reading failed");
  return samples;
}

Result<std::vector<DeviceMotion>> read_trace_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return fail("cannot open the motion trace " + path.string());
  auto samples = read_trace(in);
  if (!samples) return fail(std::move(samples).error(), "reading the motion trace " + path.string());
  return samples;
}

}  // namespace kestrova_platform::motion
