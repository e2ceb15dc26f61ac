// kestrova-motion-trace: writes a synthetic head-motion scenario as a trace file.
//
//   kestrova-motion-trace [--seed N] SCENARIO [FILE]    (standard output without FILE)
//   kestrova-motion-trace --list
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "kestrova_motion_trace/generator.hpp"
#include "kestrova_motion_trace/trace_file.hpp"

namespace {

constexpr int kUsageError = 2;

int usage() {
  std::cerr << "usage: kestrova-motion-trace [--seed N] SCENARIO [FILE]\n"
               "       kestrova-motion-trace --list\n"
               "scenarios:";
  for (std::string_view name : kestrova_motion_trace::scenario_names()) std::cerr << ' ' << name;
  std::cerr << '\n';
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  std::string_view name;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--list") {
      // Acts as soon as it is reached: later arguments go unchecked, while an earlier error has
      // already ended in usage.
      for (std::string_view known : kestrova_motion_trace::scenario_names())
        std::cout << known << '\n';
      return 0;
    }
    if (arg == "--seed") {
      if (++i == argc) return usage();
      const std::string_view text = argv[i];
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
      // from_chars stops at the first character it cannot use, so 12x fails the end test; an empty
      // text, a sign or a value beyond 64 bits fails through error.
      if (error != std::errc() || end != text.data() + text.size()) return usage();
    } else if (name.empty()) {
      // The first plain argument names the scenario and the second the file; a third is a usage
      // error.
      name = arg;
    } else if (file.empty()) {
      file = arg;
    } else {
      return usage();
    }
  }
  if (name.empty()) return usage();
  const auto scenario = kestrova_motion_trace::scenario(name, seed);
  if (!scenario) {
    std::cerr << "kestrova-motion-trace: unknown scenario \"" << name << "\"\n";
    return usage();
  }
  const auto samples = kestrova_motion_trace::generate(*scenario);
  if (file.empty()) {
    kestrova_motion_trace::write_trace(std::cout, samples);
    std::cout.flush();
    // The flush above brings a failed write into the stream state before it decides the exit code.
    return std::cout ? 0 : 1;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  kestrova_motion_trace::write_trace(out, samples);
  // Closing writes out what is still buffered, so the check below covers late write errors as well
  // as a failed open.
  out.close();
  if (!out) {
    std::cerr << "kestrova-motion-trace: could not write " << file << '\n';
    return 1;
  }
  return 0;
}
