// Log layer throughput against spdlog, and the cost of an event below the filter.
//
// Two mixes of events go through the facade into the rotating file set up by logs::init, and
// the same lines through spdlog's rotating file sink (10 MiB, ten files):
// - short: a typical event (five fields, one bearer token to mask); spdlog writes the
//   equivalent JSON line, unmasked.
// - long: messages of 500 to 2,000 characters as the program logs them at length (a page's
//   error with its stack, an exchange's body, an error chain quoting the service's JSON, a
//   description of the audio route), with a few secrets among them; spdlog is handed each
//   message already masked and escaped, so both files hold the same bytes (checked at the end).
// Both write every line through to the file before the call returns (ours with one write per
// line, spdlog flushing on every line), so a crash loses no line in either. For the long mix
// the work besides that write is given apart: ours masking and escaping a text
// (log.long.mask_ns), the peer formatting its pattern around one (log.long.spdlog_format_ns).
//
// The two run in pairs of trials, one right after the other and each pair in the other order
// than the one before, so that both see the same load; the ratio is the median of the pairs'
// ratios, which one trial slowed by the rest of a shared machine moves little. The load
// average is printed before and after.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "figure.hpp"
#include "kestrova_app/logs/mask.hpp"
#include "kestrova_app/logs/sinks.hpp"
#include "kestrova_core/json.hpp"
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

constexpr std::size_t kLongTexts = 256;
// The peer's line of the long mix, around the lines count and the message given ready.
const std::string kLongPattern = R"({"level":"%l","lines":%v","target":"%n","ts":"%Y-%m-%dT%H:%M:%S.%eZ"})";
constexpr std::size_t kShortestLong = 500;
constexpr std::size_t kLongestLong = 2000;

fs::path fresh_folder(const std::string& name) {
  fs::path folder = fs::temp_directory_path() / ("kestrova-bench-" + std::to_string(::getpid())) / name;
  fs::create_directories(folder);
  return folder;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Long texts as the program writes them, each grown from pieces of one kind to a length drawn
// between the shortest and the longest.
class LongTexts {
 public:
  std::vector<std::string> make() {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < kLongTexts; ++i) {
      const std::size_t length = std::uniform_int_distribution<std::size_t>(kShortestLong, kLongestLong)(random_);
      switch (i % 4) {
        case 0: texts.push_back(page_error(length)); break;
        case 1: texts.push_back(reply_body(length)); break;
        case 2: texts.push_back(error_chain(length)); break;
        default: texts.push_back(route_description(length));
      }
    }
    return texts;
  }

 private:
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  std::string hex(std::size_t digits) {
    std::string out;
    for (std::size_t i = 0; i < digits; ++i) out += "0123456789abcdef"[below(16)];
    return out;
  }

  static std::string fit(std::string text, std::size_t length) {
    text.resize(std::min(text.size(), length));
    return text;
  }

  // The page's own report of an error: the message, then one frame a line.
  std::string page_error(std::size_t length) {
    static constexpr const char* kFunctions[] = {"PostureRing", "renderWithHooks", "updateFunctionComponent",
                                                 "beginWork", "performUnitOfWork", "workLoopSync",
                                                 "useLevelHistory", "DashboardScreen", "commitRoot"};
    std::string text = "Uncaught TypeError: Cannot read properties of undefined (reading 'score') while showing "
                       "the dashboard for Ann Lee (ann.lee@example.com)";
    while (text.size() < length)
      text += "\n    at " + std::string(kFunctions[below(std::size(kFunctions))]) +
              " (kestrova://localhost/assets/index-" + hex(8) + ".js:1:" + std::to_string(below(400'000)) + ")";
    return fit(text, length);
  }

  // A reply of the service as the exchange log shows it: compact JSON, keys sorted.
  std::string reply_body(std::size_t length) {
    std::string text = R"({"code":0,"data":{"device":{"id":")" + hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" +
                       hex(12) + R"(","model":"Mac14,2","platform":"MACOS","version":"14.5"},"members":[)";
    for (int member = 0; text.size() < length; ++member) {
      if (member > 0) text += ',';
      text += R"({"displayName":"Ann Lee","id":")" + hex(24) + R"(","joinedAt":"2025-03-0)" +
              std::to_string(1 + below(9)) + R"(T08:15:30.250Z","role":"watcher","since":1740816930,"status":"active"})";
    }
    return fit(text, length);
  }

  // An error with its chain of contexts, quoting the service's answer.
  std::string error_chain(std::size_t length) {
    std::string text = "upload failed: POST /telemetry/public/1.0/batch: service answered 422 after 153 ms: ";
    while (text.size() < length)
      text += R"({\"code\":\"20011\",\"message\":\"samples[)" + std::to_string(below(2000)) +
              R"(].dbEst: must be at most 150\",\"field\":\"dbEst\",\"value\":151.5}; )" +
              "retrying at 2025-03-01T08:16:00.000Z, attempt " + std::to_string(1 + below(7)) + " of the run; ";
    return fit(text, length);
  }

  // The audio output as the monitor describes it while it samples.
  std::string route_description(std::size_t length) {
    std::string text = "default output changed: ";
    while (text.size() < length)
      text += "sink bluez_sink.AC_80_0A_" + hex(2) + "_" + hex(2) + "_" + hex(2) +
              ".a2dp_sink (WH-1000XM4 – Kopfhörer), bus bluetooth, port headphone-output active, volume 0." +
              std::to_string(below(100)) + ", muted no, running yes, estimated level " + std::to_string(60 + below(30)) +
              " dB over the last 60 s, weekly dose " + std::to_string(below(100)) + " % of the limit; ";
    return fit(text, length);
  }

  std::mt19937_64 random_{20250301};
};

// One mix: a trial of ours and one of the peer, each writing `kLinesPerTrial` lines.
struct Mix {
  const char* name;
  std::function<void(int)> ours;
  std::function<void(int)> peer;
};

double lines_per_second(const std::function<void(int)>& trial) {
  const auto start = Clock::now();
  for (int i = 0; i < kLinesPerTrial; ++i) trial(i);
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

void run_pairs(const Mix& mix, const std::string& prefix) {
  std::vector<double> ours, peer, ratios;
  for (int p = 0; p < kPairs; ++p) {
    if (p % 2 == 0) {
      ours.push_back(lines_per_second(mix.ours));
      peer.push_back(lines_per_second(mix.peer));
    } else {
      peer.push_back(lines_per_second(mix.peer));
      ours.push_back(lines_per_second(mix.ours));
    }
    ratios.push_back(ours.back() / peer.back());
  }
  kestrova_bench::figure(prefix + "lines_per_s", best(ours, true), "lines/s");
  kestrova_bench::figure(prefix + "spdlog_lines_per_s", best(peer, true), "lines/s");
  kestrova_bench::figure(prefix + "ratio_vs_spdlog", median(ratios), "x");
}

// The peer's own work on a line without its file: the pattern formatted into memory.
class FormatOnlySink final : public spdlog::sinks::base_sink<std::mutex> {
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
  }
  void flush_() override {}
};

// The best time of `kTrials` runs of `kLinesPerTrial` calls, in nanoseconds per call.
double best_ns_per_call(const std::function<void(int)>& call) {
  std::vector<double> trials;
  for (int t = 0; t < kTrials; ++t) {
    const auto start = Clock::now();
    for (int i = 0; i < kLinesPerTrial; ++i) call(i);
    trials.push_back(seconds_since(start) * 1e9 / kLinesPerTrial);
  }
  return best(trials, false);
}

std::string last_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

// The line without its time, which differs between the two files.
std::string without_time(std::string line) {
  const std::size_t ts = line.find(R"("ts":")");
  if (ts != std::string::npos) line.erase(ts, line.find('"', ts + 6) + 1 - ts);
  return line;
}

}  // namespace

int main() {
  const fs::path ours_folder = fresh_folder("ours");
  kestrova_app::logs::init(ours_folder);
  std::printf("load average at the start: %s\n", load_average().c_str());

  std::vector<std::unique_ptr<spdlog::logger>> loggers;
  const auto peer_logger = [&](const std::string& name, const std::string& pattern) -> spdlog::logger& {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (fresh_folder("spdlog-" + name) / "kestrova.log").string(), kestrova_app::logs::kFileLimitBytes,
        kestrova_app::logs::kKeepFiles - 1);
    auto& logger = *loggers.emplace_back(std::make_unique<spdlog::logger>(std::string(kTarget), sink));
    logger.set_pattern(pattern, spdlog::pattern_time_type::utc);
    logger.flush_on(spdlog::level::trace);
    return logger;
  };

  spdlog::logger& short_peer = peer_logger(
      "short", R"({%v,"level":"%l","message":"upload finished","target":"%n","ts":"%Y-%m-%dT%H:%M:%S.%eZ"})");
  run_pairs({"short",
             [](int i) {
               KLOG_INFO(kTarget, "upload finished", {"batches", 3}, {"lines", i}, {"bytes", std::uint64_t{443210}},
                         {"forced", false}, {"session", kSession});
             },
             [&](int i) {
               short_peer.info(R"("batches":{},"bytes":{},"forced":{},"lines":{},"session":"{}")", 3,
                               std::uint64_t{443210}, false, i, kSession);
             }},
            "log.");

  const std::vector<std::string> texts = LongTexts().make();
  std::vector<std::string> escaped(texts.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    kestrova_core::json::append_escaped(escaped[i], kestrova_app::logs::mask_text(texts[i]));
    total += texts[i].size();
  }
  std::printf("long mix: %zu texts of %zu to %zu bytes, %zu on average\n", texts.size(), kShortestLong, kLongestLong,
              total / texts.size());
  spdlog::logger& long_peer = peer_logger("long", kLongPattern);
  run_pairs({"long",
             [&](int i) { KLOG_INFO(kTarget, texts[std::size_t(i) % texts.size()], {"lines", i}); },
             [&](int i) { long_peer.info(R"({},"message":"{})", i, escaped[std::size_t(i) % texts.size()]); }},
            "log.long.");
  const std::string ours_last = without_time(last_line(ours_folder / "kestrova.log"));
  const std::string peer_last = without_time(last_line(ours_folder.parent_path() / "spdlog-long" / "kestrova.log"));
  if (ours_last != peer_last) {
    std::fprintf(stderr, "the two files differ:\nours: %s\npeer: %s\n", ours_last.c_str(), peer_last.c_str());
    return 1;
  }

  // Where a long line's time goes besides the write to the file, which both make once a line:
  // ours masks and escapes the text, the peer formats its pattern around text given ready.
  std::vector<char> room(kestrova_app::logs::kMaskedBytesPerByte * kLongestLong);
  kestrova_bench::figure("log.long.mask_ns", best_ns_per_call([&](int i) {
                           kestrova_app::logs::write_masked_json(room.data(), texts[std::size_t(i) % texts.size()]);
                         }),
                         "ns");
  spdlog::logger formatter(std::string(kTarget), std::make_shared<FormatOnlySink>());
  formatter.set_pattern(kLongPattern, spdlog::pattern_time_type::utc);
  kestrova_bench::figure("log.long.spdlog_format_ns", best_ns_per_call([&](int i) {
                           formatter.info(R"({},"message":"{})", i, escaped[std::size_t(i) % texts.size()]);
                         }),
                         "ns");
  std::printf("load average at the end: %s\n", load_average().c_str());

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
