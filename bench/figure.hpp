// The one output format of every benchmark: "figure <name> <value> <unit>" on a line.
#pragma once

#include <cstdio>
#include <string_view>

namespace kestrova_bench {

inline void figure(std::string_view name, double value, std::string_view unit) {
  std::printf("figure %.*s %.6g %.*s\n", int(name.size()), name.data(), value, int(unit.size()),
              unit.data());
  std::fflush(stdout);
}

}  // namespace kestrova_bench
