// What logging one telemetry upload costs: `logs::log_http` for a batch of the largest size the
// outbox seals (2,000 typical lines), as the engine calls it after the post, with the log file
// written from the debug level up as the program writes it. Beside it, what building that body
// costs (`Outbox::body`), for scale.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "figure.hpp"
#include "kestrova_app/logs/http.hpp"
#include "kestrova_app/logs/sinks.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/outbox/outbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kestrova_core::json;
namespace outbox = kestrova_core::outbox;
using Clock = std::chrono::steady_clock;

constexpr int kTrials = 7;
constexpr int kCallsPerTrial = 40;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A volume line as the monitor queues it.
json::Value typical_line(std::int64_t i) {
  json::Value line = json::Value::object();
  line["type"] = "volume";
  line["route"] = "airpods";
  line["dbEst"] = 70.0 + static_cast<double>(i % 17) * 0.3;
  line["dbLow"] = 64.2;
  line["dbHigh"] = 78.9;
  line["volume"] = 0.5;
  line["durationSec"] = 60;
  line["ts"] = "2024-05-01T10:00:00.123Z";
  return line;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("kestrova-bench-request-log-" + std::to_string(::getpid()));
  fs::create_directories(root);
  kestrova_app::logs::init(root / "logs");

  // One full batch, sealed by the outbox itself.
  auto box = outbox::Outbox::open(root / "outbox");
  {
    std::string pending;
    for (std::int64_t i = 1; i <= static_cast<std::int64_t>(outbox::kBatchMaxLines); ++i) {
      json::Value line = typical_line(i);
      line["seq"] = i;
      pending += json::dump(json::sorted(line)) + "\n";
    }
    std::FILE* file = std::fopen((root / "outbox" / outbox::kPendingFile).c_str(), "wb");
    std::fwrite(pending.data(), 1, pending.size(), file);
    std::fclose(file);
  }
  if (!box.seal() || box.batches().size() != 1) {
    std::fprintf(stderr, "sealing the batch failed\n");
    return 1;
  }
  const std::string name = box.batches().front();
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"}, {"Idempotency-Key", "2f6c0a1e"}, {"Authorization", "Bearer eyJhbGciOi.x.y"}};
  const std::string reply = R"({"code":0,"data":{"accepted":2000},"message":"ok"})";

  std::vector<double> logged, built;
  std::size_t body_bytes = 0;
  for (int t = 0; t < kTrials; ++t) {
    auto start = Clock::now();
    std::string body;
    for (int i = 0; i < kCallsPerTrial; ++i) body = *box.body(name, "3b0c9a1e-device", "2025-03-01T08:15:30.25Z");
    built.push_back(ms_since(start) / kCallsPerTrial);
    body_bytes = body.size();
    start = Clock::now();
    for (int i = 0; i < kCallsPerTrial; ++i)
      kestrova_app::logs::log_http("POST", "/telemetry/public/1.0/batch", 200, headers, 153, body, reply);
    logged.push_back(ms_since(start) / kCallsPerTrial);
  }
  std::printf("request log: batch of %zu lines, body of %zu bytes\n", outbox::kBatchMaxLines, body_bytes);
  kestrova_bench::figure("logs.request_log_ms_per_batch", *std::min_element(logged.begin(), logged.end()), "ms");
  kestrova_bench::figure("outbox.body_ms_per_batch", *std::min_element(built.begin(), built.end()), "ms");

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
