/*
 * Receives log lines, exception reports and the diagnostics switch from the page and passes them
 * on. Text is cut to fixed character limits here, and reports carry the window origin, for which
 * build_event sets the "javascript" platform.
 */
#include "kestrova_app/diag/commands.hpp"

#include <string>

#include "kestrova_app/diag/report.hpp"
#include "kestrova_app/diag/text.hpp"
#include "kestrova_app/logs/sinks.hpp"
#include "kestrova_core/log.hpp"

namespace kestrova_app::diag {
namespace log = kestrova_core::log;
namespace {

// The page's own log target.
constexpr std::string_view kPageTarget = "window";

log::Level page_level(std::string_view level) {
  // The match is exact, so "debug" or "WARN" is logged as info.
  if (level == "warn") return log::Level::warn;
  if (level == "error") return log::Level::error;
  return log::Level::info;
}

}  // namespace

void diagnostics_log(std::string_view level, std::string_view message) {
  KLOG(page_level(level), kPageTarget, truncate_chars(message, kPageLogChars));
}

void diagnostics_report(std::string_view kind, std::string_view message, std::optional<std::string_view> stack,
                        bool critical) {
  // Owns the cut text, because report_exception takes only a view of it.
  std::optional<std::string> cut_stack;
  if (stack) cut_stack = truncate_chars(*stack, kPageStackChars);
  report_exception(truncate_chars(kind, kPageKindChars), truncate_chars(message, kPageMessageChars), cut_stack,
                   critical, kOriginWindow);
}

void diagnostics_set(bool enabled) { logs::set_diagnostics_switch(enabled); }

}  // namespace kestrova_app::diag
