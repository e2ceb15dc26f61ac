/*
 * Builds JSON events from errors and exceptions and hands them to the installed sink. report_error
 * and report_exception first take one of a limited number of slots, then have their text cleaned
 * by clean_frame, the event assembled by build_event and the result delivered by finish. The slot
 * counter and the sink are shared by the whole process, the first as an atomic, the second behind
 * a mutex. With no sink installed, a report still uses up its slot and is dropped.
 */
#include "kestrova_app/diag/report.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "kestrova_app/config/context.hpp"
#include "kestrova_app/diag/backtrace.hpp"
#include "kestrova_app/diag/frames.hpp"
#include "kestrova_app/diag/text.hpp"
#include "kestrova_app/engine/error.hpp"
#include "kestrova_app/engine/hex.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_app::diag {
namespace json = kestrova_core::json;
namespace {

constexpr std::string_view kTarget = "kestrova_app::diag";
// The release is "kestrova@" and the version.
constexpr std::string_view kReleasePrefix = "kestrova@";
constexpr std::string_view kEnvironment = "production";
constexpr std::string_view kOs = "macos";
constexpr std::size_t kEventIdBytes = 16;

// Counts requests, not delivered reports, and is never lowered. fetch_add returns the earlier
// value, so with a limit of 2 the requests that read 0 and 1 pass and later ones are refused.
std::atomic<std::size_t> reports_requested{0};

// Whether this request may still assemble a report.
bool take_report_slot() { return reports_requested.fetch_add(1) < kMaxReports; }

// Allocated and never deleted, like the sink below, so a report made while static objects are
// being destroyed still finds both.
std::mutex& sink_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

ReportSink& installed_sink() {
  static auto* sink = new ReportSink;
  return *sink;
}

void finish(const json::Value& report) {
  ReportSink sink;
  {
    // The sink is copied under the lock and called after its release, so a sink may itself report
    // or call set_report_sink without a deadlock. A sink that was just replaced may therefore
    // still receive a report.
    std::lock_guard lock(sink_lock());
    sink = installed_sink();
  }
  if (sink) sink(report);
}

// The cleaned text of each layer, outermost first.
std::vector<std::string> next_cause(const kestrova_core::Error& error) {
  std::vector<std::string> texts;
  const auto& chain = error.chain();
  texts.reserve(chain.size());
  for (auto layer = chain.rbegin(); layer != chain.rend(); ++layer) texts.push_back(clean_frame(*layer));
  return texts;
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += separator;
    out += texts[i];
  }
  return out;
}

// One entry per layer, outermost first, from the layers' cleaned texts.
std::vector<json::Value> chain_entries(const kestrova_core::Error& error, const std::vector<std::string>& texts,
                                       bool critical) {
  std::vector<json::Value> entries;
  entries.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The root is the last text, so an error with a single layer has a root entry and no
    // "Context".
    const bool root = i + 1 == texts.size();
    const char* type = !root ? "Context" : error.root_as<engine::EngineError>() ? "EngineError" : "Error";
    entries.push_back(json::Value::object(
        {{"type", type},
         {"value", texts[i]},
         {"mechanism", json::Value::object({{"type", "chained"}, {"handled", !critical}})}}));
  }
  return entries;
}

json::Value frames_of(std::string_view backtrace) {
  json::Value frames = json::Value::array();
  for (auto& frame : parse_backtrace(backtrace)) frames.push_back(std::move(frame));
  return frames;
}

}  // namespace

void report_error(const kestrova_core::Error& error, bool critical, std::string_view origin) {
  KLOG_ERROR(kTarget, error.message(), {"critical", critical}, {"origin", origin}, {"error", error.to_string()});
  // The log line above is written for every error; the limit holds only for reports.
  if (!take_report_slot()) return;
  finish(build_error_report(error, critical, origin));
}

void report_exception(std::string_view type, std::string_view value, std::optional<std::string_view> stack,
                      bool critical, std::string_view origin) {
  if (!take_report_slot()) return;
  json::Value entry = json::Value::object({{"type", clean_frame(type)}, {"value", clean_frame(value)}});
  // A missing stack leaves the key out, while an empty text gives one frame with an empty function
  // name.
  if (stack) entry["stacktrace"] = json::Value::object({{"frames", frames_of(*stack)}});
  finish(build_event({std::move(entry)}, json::Value::object(), critical, origin));
}

std::vector<json::Value> error_chain(const kestrova_core::Error& error, bool critical) {
  return chain_entries(error, next_cause(error), critical);
}

json::Value build_error_report(const kestrova_core::Error& error, bool critical, std::string_view origin) {
  // Each layer is cleaned once: a layer can be long (a service reply), and the entries and
  // the chain's report share the texts.
  const std::vector<std::string> texts = next_cause(error);
  std::vector<json::Value> entries = chain_entries(error, texts, critical);
  // From here the root comes first and the outermost layer last, so the stack added to the back
  // entry belongs to the outermost. A layer "load" around a root "open" gives the entries "open",
  // "load" and the report text "load: open".
  std::reverse(entries.begin(), entries.end());
  // An error without a stack of its own gets the one of this call, which shows where it was
  // reported and not where it arose.
  const std::string backtrace = error.stack() ? render_backtrace(*error.stack()) : capture_backtrace();
  if (!entries.empty()) entries.back()["stacktrace"] = json::Value::object({{"frames", frames_of(backtrace)}});
  json::Value contexts = json::Value::object(
      {{"chain", json::Value::object({{"layers", texts.size()},
                                      {"report", truncate_chars(join(texts, ": "), kChainReportChars)}})}});
  return build_event(std::move(entries), std::move(contexts), critical, origin);
}

json::Value build_event(std::vector<json::Value> entries, json::Value contexts, bool critical,
                        std::string_view origin) {
  // A failing random source leaves the identifier all zero.
  std::array<std::uint8_t, kEventIdBytes> id{};
  if (::getentropy(id.data(), id.size()) != 0) id.fill(0);
  const kestrova_core::TimeStamp now = kestrova_core::wall_now();
  // Negative seconds give 0; otherwise 12 seconds and 500000000 nanoseconds give 12.5.
  const double timestamp = now.seconds < 0 ? 0.0 : static_cast<double>(now.seconds) + now.nanos / 1e9;

  json::Value values = json::Value::array();
  for (auto& entry : entries) values.push_back(std::move(entry));
  json::Value event = json::Value::object();
  event["event_id"] = engine::hex_encode(id);
  event["timestamp"] = timestamp;
  event["contexts"] = std::move(contexts);
  event["environment"] = kEnvironment;
  event["exception"] = json::Value::object({{"values", std::move(values)}});
  event["level"] = critical ? "fatal" : "error";
  event["platform"] = origin == kOriginWindow ? "javascript" : "native";
  event["release"] = std::string(kReleasePrefix) + std::string(config::kVersion);
  event["tags"] = json::Value::object({{"critical", critical}, {"origin", origin}, {"os", kOs}});
  return json::sorted(event);
}

void set_report_sink(ReportSink sink) {
  std::lock_guard lock(sink_lock());
  installed_sink() = std::move(sink);
}

}  // namespace kestrova_app::diag
