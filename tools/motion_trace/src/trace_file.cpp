/*
 * Converts head samples to and from comma-separated text, one sample per line under a fixed
 * header. Writing streams each sample straight out; reading checks the header, then parses line by
 * line and stops at the first bad one, so a caller gets either all samples or an error, not a
 * partial list. The column order is held only by position, so writer and parser must change
 * together.
 */
#include "kestrova_motion_trace/trace_file.hpp"

#include <array>
#include <charconv>
#include <istream>
#include <ostream>
#include <string>

namespace kestrova_motion_trace {
namespace {

using kestrova_core::fail;
using kestrova_core::Result;
using kestrova_core::posture::HeadSample;
using kestrova_core::posture::SensorLocation;

constexpr std::size_t kFields = 15;

void put(std::ostream& out, double value) {
  std::array<char, 32> text{};
  // With no precision given, to_chars emits the shortest text that parses back to the same double,
  // regardless of locale. That takes at most 24 characters, so 32 suffice.
  const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
  out.write(text.data(), end - text.data());
}

Result<HeadSample> parse_line(std::string_view line) {
  std::array<std::string_view, kFields> fields{};
  std::size_t count = 0;
  for (std::size_t start = 0;; ++count) {
    const std::size_t comma = line.find(',', start);
    // Extra fields are counted but not stored, so the error can report the real total without
    // overrunning the array.
    if (count < kFields)
      fields[count] = line.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The loop breaks before counting the last field, hence the increment: "a,b" leaves count at 1
  // and becomes 2 here.
  if (++count != kFields)
    return fail("expected " + std::to_string(kFields) + " fields, found " + std::to_string(count));

  std::array<double, kFields - 1> numbers{};
  for (std::size_t i = 0; i + 1 < kFields; ++i) {
    const std::string_view text = fields[i];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), numbers[i]);
    // The end check rejects trailing text such as "1.5x", which from_chars alone would accept as
    // 1.5.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
      return fail("field " + std::to_string(i + 1) + " is not a number: \"" + std::string(text) +
                  "\"");
  }
  const std::string_view location = fields[kFields - 1];
  // Exact matching also rejects "01" or " 1", and keeps the digit-to-enum cast below within 0 to
  // 2.
  if (location != "0" && location != "1" && location != "2")
    return fail("unknown location \"" + std::string(location) + "\"");

  HeadSample s;
  s.time = numbers[0];
  s.attitude = {numbers[1], numbers[2], numbers[3], numbers[4]};
  s.gravity = {numbers[5], numbers[6], numbers[7]};
  s.user_acceleration = {numbers[8], numbers[9], numbers[10]};
  s.rotation_rate = {numbers[11], numbers[12], numbers[13]};
  s.location = static_cast<SensorLocation>(location[0] - '0');
  return s;
}

}  // namespace

void write_trace(std::ostream& out, std::span<const HeadSample> samples) {
  out << kTraceHeader << '\n';
  for (const HeadSample& s : samples) {
    for (double v :
         {s.time, s.attitude.x, s.attitude.y, s.attitude.z, s.attitude.w, s.gravity.x, s.gravity.y,
          s.gravity.z, s.user_acceleration.x, s.user_acceleration.y, s.user_acceleration.z,
          s.rotation_rate.x, s.rotation_rate.y, s.rotation_rate.z}) {
      put(out, v);
      out << ',';
    }
    out << int(s.location) << '\n';
  }
}

Result<std::vector<HeadSample>> read_trace(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return fail("the trace is empty");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line != kTraceHeader)
    return fail("line 1: the header is not \"" + std::string(kTraceHeader) + "\"");
  std::vector<HeadSample> samples;
  for (std::size_t number = 2; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are skipped but still numbered, so errors match the line seen in an editor.
    if (line.empty()) continue;
    auto sample = parse_line(line);
    if (!sample) return fail(std::move(sample).error(), "line " + std::to_string(number));
    samples.push_back(*sample);
  }
  return samples;
}

}  // namespace kestrova_motion_trace
