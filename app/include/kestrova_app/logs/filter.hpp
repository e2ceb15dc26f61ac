// Which events reach the log layer at all.
//
// A directive admits the targets that begin with its target text (a plain text prefix) from
// its level up; the matching directive with the longest target decides, and targets no
// directive matches fall back to warn. The program's own targets ("kestrova_app…",
// "kestrova_core…", the page's "window") log from debug, the HTTP bodies ("kestrova_body")
// from the file level, and every other package only from warn. Nothing admits trace.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_core/log.hpp"

namespace kestrova_app::logs {

struct Directive {
  std::string target;
  kestrova_core::log::Level level;
};

class Filter {
 public:
  Filter(kestrova_core::log::Level fallback, std::vector<Directive> directives);

  // Whether an event of this level and target passes.
  bool passes(kestrova_core::log::Level level, std::string_view target) const;
  // The most verbose level any target can pass at.
  kestrova_core::log::Level max_level() const { return max_level_; }

 private:
  kestrova_core::log::Level fallback_;
  std::vector<Directive> directives_;  // longest target first
  kestrova_core::log::Level max_level_;
  // The first bytes of the directive targets: a target starting with any other byte takes
  // the fallback without a comparison.
  std::array<bool, 256> first_bytes_{};
  bool empty_directive_ = false;
};

// The program's directives for the given file and forwarding levels.
Filter program_filter(kestrova_core::log::Level file_level, kestrova_core::log::Level forward_level);

}  // namespace kestrova_app::logs
