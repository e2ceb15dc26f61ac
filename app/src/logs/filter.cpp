#include "kestrova_app/logs/filter.hpp"

#include <algorithm>

namespace kestrova_app::logs {
using kestrova_core::log::Level;

Filter::Filter(Level fallback, std::vector<Directive> directives)
    : fallback_(fallback), directives_(std::move(directives)), max_level_(fallback) {
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const auto& d : directives_) {
    max_level_ = std::min(max_level_, d.level);
    if (d.target.empty()) empty_directive_ = true;
    else first_bytes_[static_cast<unsigned char>(d.target.front())] = true;
  }
}

namespace {

// A byte loop rather than memcmp: directive targets are short, and this runs for every event
// at or above the lowest level. The program's directives share their first bytes
// ("kestrova_…"), so the last byte of the prefix is looked at first.
bool begins_with(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  if (!prefix.empty() && text[prefix.size() - 1] != prefix.back()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (text[i] != prefix[i]) return false;
  return true;
}

}  // namespace

bool Filter::passes(Level level, std::string_view target) const {
  if (!empty_directive_ && (target.empty() || !first_bytes_[static_cast<unsigned char>(target.front())]))
    return level >= fallback_;
  for (const auto& d : directives_)
    if (begins_with(target, d.target)) return level >= d.level;
  return level >= fallback_;
}

Filter program_filter(Level file_level, Level forward_level) {
  const Level program = std::min(file_level, forward_level);
  return Filter(Level::warn, {{"kestrova_app", program},
                              {"kestrova_core", program},
                              {"window", program},
                              {"kestrova_body", file_level}});
}

}  // namespace kestrova_app::logs
