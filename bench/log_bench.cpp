// Log layer throughput against spdlog, and the cost of an event below the filter.
//
// Ours: a typical event (five fields, one bearer token to mask) through the facade into the
// rotating file set up by logs::init. The peer: spdlog's rotating file sink (10 MiB, ten
// files) writing the equivalent JSON line, unmasked. Both write every line through to the
// file before the call returns (ours with one write per line, spdlog flushing on every
// line), so a crash loses no line in either.
//
// The two run in pairs of trials, one right after the other and each pair in the other order
// than the one before, so that both see the same load; the ratio is the median of the pairs'
// ratios, which one trial slowed by the rest of a shared machine moves little.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "figure.hpp"
#include "kestrova_app/logs/sinks.hpp"
#include "kestrova_core/log.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLinesPerTrial = 25'000;
constexpr int kPairs = 31;
constexpr int kTrials = 7;
constexpr std::int64_t kDisabledEvents = 20'000'000;
constexpr std::string_view kTarget = "kestrova_app::agent";
const std::string kSession = "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";

fs::path fresh_folder(const char* name) {
  fs::path folder = fs::temp_directory_path() / ("kestrova-bench-" + std::to_string(::getpid())) / name;
  fs::create_directories(folder);
  return folder;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double ours_trial() {
  const auto start = Clock::now();
  for (int i = 0; i < kLinesPerTrial; ++i)
    KLOG_INFO(kTarget, "upload finished", {"batches", 3}, {"lines", i}, {"bytes", std::uint64_t{443210}},
              {"forced", false}, {"session", kSession});
  return kLinesPerTrial / seconds_since(start);
}

double spdlog_trial(spdlog::logger& logger) {
  const auto start = Clock::now();
  for (int i = 0; i < kLinesPerTrial; ++i)
    logger.info(R"("batches":{},"bytes":{},"forced":{},"lines":{},"session":"{}")", 3, std::uint64_t{443210},
                false, i, kSession);
  return kLinesPerTrial / seconds_since(start);
}

// The machines are shared: the best of several trials is the closest to the real cost.
double best(const std::vector<double>& values, bool highest) {
  return highest ? *std::max_element(values.begin(), values.end()) : *std::min_element(values.begin(), values.end());
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const fs::path ours_folder = fresh_folder("ours");
  const fs::path peer_folder = fresh_folder("spdlog");

  kestrova_app::logs::init(ours_folder);
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((peer_folder / "kestrova.log").string(),
                                                                     kestrova_app::logs::kFileLimitBytes,
                                                                     kestrova_app::logs::kKeepFiles - 1);
  spdlog::logger logger(std::string(kTarget), sink);
  logger.set_pattern(R"({%v,"level":"%l","message":"upload finished","target":"%n","ts":"%Y-%m-%dT%H:%M:%S.%eZ"})",
                     spdlog::pattern_time_type::utc);
  logger.flush_on(spdlog::level::trace);

  std::vector<double> ours, peer, ratios;
  for (int p = 0; p < kPairs; ++p) {
    if (p % 2 == 0) {
      ours.push_back(ours_trial());
      peer.push_back(spdlog_trial(logger));
    } else {
      peer.push_back(spdlog_trial(logger));
      ours.push_back(ours_trial());
    }
    ratios.push_back(ours.back() / peer.back());
  }
  kestrova_bench::figure("log.lines_per_s", best(ours, true), "lines/s");
  kestrova_bench::figure("log.spdlog_lines_per_s", best(peer, true), "lines/s");
  kestrova_bench::figure("log.ratio_vs_spdlog", median(ratios), "x");

  // Events below the filter: a debug event of a target outside the program, which passes the
  // level check and is refused by the directives, and a trace event, refused by the level.
  std::vector<double> disabled, trace;
  for (int t = 0; t < kTrials; ++t) {
    auto start = Clock::now();
    for (std::int64_t i = 0; i < kDisabledEvents; ++i) KLOG_DEBUG("hyper::client::pool", "reuse", {"n", i});
    disabled.push_back(seconds_since(start) * 1e9 / kDisabledEvents);
    start = Clock::now();
    for (std::int64_t i = 0; i < kDisabledEvents; ++i) KLOG_TRACE(kTarget, "tick", {"n", i});
    trace.push_back(seconds_since(start) * 1e9 / kDisabledEvents);
  }
  kestrova_bench::figure("log.disabled_event_ns", best(disabled, false), "ns");
  kestrova_bench::figure("log.trace_event_ns", best(trace, false), "ns");

  std::error_code ignored;
  fs::remove_all(ours_folder.parent_path(), ignored);
  return 0;
}
