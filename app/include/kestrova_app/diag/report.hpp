// Diagnostic reports of errors, panics and the page's exceptions.
//
// `report_error` logs an error value and assembles a report of its chain; `report_exception`
// assembles a report of one exception given as texts (a panic, a page error) and logs
// nothing. A report is a JSON event with the cleaned chain, cleaned stack frames and tags. At
// most 20 reports are assembled per run, counted over every caller; a finished report is not
// sent anywhere and is dropped once built.
//
//   diag::report_error(std::move(error).context("starting the engine"), true, diag::kOriginShell);
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::diag {

inline constexpr std::size_t kMaxReports = 20;
// The joined chain text of an error report is cut to this many characters.
inline constexpr std::size_t kChainReportChars = 16384;

// Where a report comes from: native code, or the page.
inline constexpr std::string_view kOriginShell = "shell";
inline constexpr std::string_view kOriginWindow = "window";

// Logs the error at error level (target "kestrova_app::diag", with `critical`, `origin` and
// the whole chain as `error`), then assembles a report while fewer than 20 were requested.
// Never fails.
void report_error(const kestrova_core::Error& error, bool critical, std::string_view origin);

// Assembles a report of one exception while fewer than 20 were requested; logs nothing.
void report_exception(std::string_view type, std::string_view value, std::optional<std::string_view> stack,
                      bool critical, std::string_view origin);

// One exception entry per layer of the chain, outermost first: {type, value, mechanism},
// where type is "EngineError" for an engine error, "Error" for another root and "Context"
// for the layers above it.
std::vector<kestrova_core::json::Value> error_chain(const kestrova_core::Error& error, bool critical);

// The report of an error: its entries root first, the outermost carrying the frames of the
// stack the error was made on (or of the current stack), and the cleaned chain as context.
kestrova_core::json::Value build_error_report(const kestrova_core::Error& error, bool critical,
                                              std::string_view origin);

// A report around exception entries: event_id, timestamp, level, platform, release, tags.
kestrova_core::json::Value build_event(std::vector<kestrova_core::json::Value> entries,
                                       kestrova_core::json::Value contexts, bool critical, std::string_view origin);

// Where finished reports go; by default they are dropped. A seam for tests.
using ReportSink = std::function<void(const kestrova_core::json::Value& report)>;
void set_report_sink(ReportSink sink);

}  // namespace kestrova_app::diag
