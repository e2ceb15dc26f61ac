// Signed-in service calls against the command-line curl, one process per call as a shell
// script would make them.
//
// Ours: 1,000 calls of the engine (`Engine::call`) to the service double over TLS on
// loopback, each a whole signed-in call (session check, headers, exchange, envelope, exchange
// log). The peer: the same request with the same headers and body made by `curl`, a new
// process and a new TLS connection each time. Prints the median of ours, the median of the
// peer and the ratio of the peer's total time to ours.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "figure.hpp"
#include "kestrova_app/engine/engine.hpp"
#include "support/service_double.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace engine = kestrova_app::engine;
namespace json = kestrova_core::json;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1'000;
constexpr int kWarmUp = 20;
constexpr std::string_view kPath = "/user/public/1.0/detail";
constexpr const char* kCurl = "/usr/bin/curl";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
  kestrova_test::ServiceDouble service;
  kestrova_test::TempDir dir;
  engine::Settings settings;
  settings.base_url = service.base_url();
  settings.ca_file = service.ca_file();
  settings.vault = kestrova_core::vault::Vault::file(dir / "secrets.json");
  settings.facts = [] { return kestrova_core::os::DeviceFacts{"Bench", "Bench machine", "12"}; };
  settings.no_proxy = true;
  auto made = engine::Engine::create(settings);
  if (!made) throw std::runtime_error(made.error().to_string());
  engine::Engine& e = **made;
  if (!e.pair(service.pairing_code(), "bench-captcha")) throw std::runtime_error("pairing failed");

  const json::Value body = json::Value::object();
  for (int i = 0; i < kWarmUp; ++i)
    if (!e.call(kPath, body)) throw std::runtime_error("call failed");
  std::vector<double> ours;
  const auto ours_start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    if (!e.call(kPath, body)) throw std::runtime_error("call failed");
    ours.push_back(ms_since(start));
  }
  const double ours_total = ms_since(ours_start);

  // The peer sends what the engine sends.
  std::vector<std::string> argv = {kCurl, "--silent", "--show-error", "--fail-with-body", "--noproxy", "*",
                                   "--cacert", service.ca_file().string(), "-X", "POST",
                                   "-A", "Kestrova/1.0.1", "-H", "Content-Type: application/json"};
  for (const auto& [name, value] : e.request_headers())
    if (!value.empty()) argv.insert(argv.end(), {"-H", name + ": " + value});
  argv.insert(argv.end(), {"-H", "Authorization: Bearer " + e.session()->access, "--data", "{}",
                           service.base_url() + std::string(kPath)});
  for (int i = 0; i < kWarmUp; ++i)
    if (run(argv) != 0) throw std::runtime_error("curl failed");
  std::vector<double> peer;
  const auto peer_start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    if (run(argv) != 0) throw std::runtime_error("curl failed");
    peer.push_back(ms_since(start));
  }
  const double peer_total = ms_since(peer_start);

  kestrova_bench::figure("engine.call_ms", median(ours), "ms");
  kestrova_bench::figure("engine.curl_cli_call_ms", median(peer), "ms");
  kestrova_bench::figure("engine.ratio_vs_curl_cli", peer_total / ours_total, "x");
  return 0;
}
