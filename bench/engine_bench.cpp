// Signed-in service calls against the command-line curl.
//
// Ours: 1,000 calls of the engine (`Engine::call`) to the service double over TLS on
// loopback, each a whole signed-in call (session check, headers, exchange, envelope, exchange
// log) on the engine's kept-alive connection. The fair peer: one `curl` process making the
// same 1,000 requests with the same headers and body on one kept-alive connection, timed from
// outside as each answer arrives. For reference, the same request made the way a shell script
// would, a new `curl` process and a new TLS connection for each call. Prints the median call
// of each and the ratios of each peer's total time to ours.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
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

// Starts `argv` with its standard output discarded and, when `errors` is a descriptor, its
// standard error there; the child's pid, or -1.
pid_t start(const std::vector<std::string>& argv, int errors = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (errors >= 0) posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

int finish(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::vector<std::string>& argv) { return finish(start(argv)); }

// One of curl's long options ("header") with its value, empty for a switch.
struct Option {
  std::string name;
  std::string value;
};

std::vector<std::string> command_line(const std::vector<Option>& options, const std::string& url) {
  std::vector<std::string> argv = {kCurl};
  for (const auto& [name, value] : options) {
    argv.push_back("--" + name);
    if (!value.empty()) argv.push_back(value);
  }
  argv.push_back(url);
  return argv;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A curl configuration for `requests` requests of `url` with `options`, all in one process:
// curl keeps the connection alive between them and writes each answer's status on its
// standard error as the answer arrives.
std::string keep_alive_config(const std::vector<Option>& options, const std::string& url, int requests) {
  std::string config;
  for (const auto& [name, value] : options) config += name + (value.empty() ? "" : " = " + quoted(value)) + "\n";
  config += "write-out = \"%{stderr}%{http_code}\\n\"\n";
  for (int i = 0; i < requests; ++i) config += "url = " + quoted(url) + "\n";
  return config;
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

  // The peers send what the engine sends.
  std::vector<Option> options = {{"silent", ""},
                                 {"show-error", ""},
                                 {"fail-with-body", ""},
                                 {"noproxy", "*"},
                                 {"cacert", service.ca_file().string()},
                                 {"request", "POST"},
                                 {"user-agent", "Kestrova/1.0.1"},
                                 {"header", "Content-Type: application/json"}};
  for (const auto& [name, value] : e.request_headers())
    if (!value.empty()) options.push_back({"header", name + ": " + value});
  options.push_back({"header", "Authorization: Bearer " + e.session()->access});
  options.push_back({"data", "{}"});
  const std::string url = service.base_url() + std::string(kPath);

  // The fair peer: its warm-up answers first (the connection and TLS session made), then the
  // 1,000 calls, each timed from the answer before it.
  const std::filesystem::path config = dir / "keep-alive.curlrc";
  std::ofstream(config) << keep_alive_config(options, url, kWarmUp + kCalls);
  int answers[2];
  if (pipe(answers) != 0) throw std::runtime_error("no pipe");
  const pid_t curl = start({kCurl, "--config", config.string()}, answers[1]);
  close(answers[1]);
  std::FILE* statuses = fdopen(answers[0], "r");
  std::vector<double> kept;
  Clock::time_point previous;
  Clock::time_point kept_start;
  char status[16];
  for (int i = 0; i < kWarmUp + kCalls; ++i) {
    if (!std::fgets(status, sizeof status, statuses) || std::string_view(status) != "200\n")
      throw std::runtime_error("curl failed");
    const auto now = Clock::now();
    if (i == kWarmUp - 1) kept_start = now;
    if (i >= kWarmUp) kept.push_back(std::chrono::duration<double, std::milli>(now - previous).count());
    previous = now;
  }
  const double kept_total = std::chrono::duration<double, std::milli>(previous - kept_start).count();
  std::fclose(statuses);
  if (finish(curl) != 0) throw std::runtime_error("curl failed");

  // The peer for reference: a process and a connection for each call.
  const std::vector<std::string> argv = command_line(options, url);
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
  kestrova_bench::figure("engine.curl_keepalive_call_ms", median(kept), "ms");
  kestrova_bench::figure("engine.ratio_vs_curl_keepalive", kept_total / ours_total, "x");
  kestrova_bench::figure("engine.curl_cli_call_ms", median(peer), "ms");
  kestrova_bench::figure("engine.ratio_vs_curl_cli", peer_total / ours_total, "x");
  return 0;
}
