// What the realtime channel costs in memory when the server is hostile.
//
// The real session code (`realtime::reconnect_loop`) runs over TLS against the websocket peer
// of the tests: first one idle session (connected, nothing arrives) for 10 s, then for 30 s a
// peer that sends 1 MiB text messages in one-byte fragments, one message after another. Every
// such session ends with the client's 1009 close and the next begins at once (the back-off's
// clock is the benchmark's own, so its waits take no time). Last, for 10 s, the largest
// messages the client accepts: 1 MiB in 4,096 fragments, 16 a session. Prints the
// process's peak resident size after each run, the hostile run's growth over the idle figure
// and the number of hostile sessions.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "figure.hpp"
#include "kestrova_app/realtime/session.hpp"
#include "support/ws_peer.hpp"

namespace {

namespace core = kestrova_core;
namespace realtime = kestrova_app::realtime;
using Clock = std::chrono::steady_clock;

constexpr auto kIdle = std::chrono::seconds(10);
constexpr auto kHostile = std::chrono::seconds(30);
constexpr auto kLargest = std::chrono::seconds(10);
constexpr std::string_view kIdlePath = "/quiet";
constexpr std::string_view kHostilePath = "/flood?size=1048576";
// A session that keeps receiving never looks at `paired`: the peer ends each after 16.
constexpr std::string_view kLargestPath = "/flood?size=1048576&fragment=256&messages=16";

// The channel's surroundings: paired until the run's end, a ticket for the chosen path, and
// nothing else to do.
class BenchHost final : public realtime::Host {
 public:
  BenchHost(std::string base, std::filesystem::path ca, std::string_view path, Clock::duration run)
      : base_(std::move(base)), ca_(std::move(ca)), path_(path), until_(Clock::now() + run) {}

  bool paired() override { return Clock::now() < until_; }
  std::expected<core::json::Value, kestrova_app::engine::EngineError> call(std::string_view,
                                                                           const core::json::Value&) override {
    return core::json::Value{{"path", path_}, {"ticket", "t"}};
  }
  std::string base_url() override { return base_; }
  kestrova_app::net::Trust trust() override { return {ca_}; }
  core::json::Value me() override { return nullptr; }
  void queue_refresh() override {}
  void emit() override {}
  void notify(const core::json::Value&) override {}
  void set_socket(bool up) override { sessions += up ? 1 : 0; }
  bool remember_alert(const std::string&) override { return false; }
  void handle_engine_error(const kestrova_app::engine::EngineError&) override {}
  void live_demand(bool, std::optional<core::TimeStamp>) override {}
  double uptime() override { return now_; }
  void sleep(double seconds) override { now_ += seconds; }
  std::uint16_t random16() override { return 0; }

  int sessions = 0;

 private:
  std::string base_;
  std::filesystem::path ca_;
  std::string path_;
  Clock::time_point until_;
  double now_ = 0;
};

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
  kestrova_test::WsPeer peer(/*tls=*/true);
  const std::string base = "https://127.0.0.1:" + std::to_string(peer.port());

  BenchHost idle(base, peer.ca_file(), kIdlePath, kIdle);
  realtime::reconnect_loop(idle);
  const double idle_mb = peak_rss_mb();

  BenchHost hostile(base, peer.ca_file(), kHostilePath, kHostile);
  realtime::reconnect_loop(hostile);
  const double hostile_mb = peak_rss_mb();

  BenchHost largest(base, peer.ca_file(), kLargestPath, kLargest);
  realtime::reconnect_loop(largest);
  const double largest_mb = peak_rss_mb();

  kestrova_bench::figure("realtime.peak_rss_mb_idle", idle_mb, "MB");
  kestrova_bench::figure("realtime.peak_rss_mb_hostile", hostile_mb, "MB");
  kestrova_bench::figure("realtime.peak_rss_mb_hostile_over_idle", hostile_mb - idle_mb, "MB");
  kestrova_bench::figure("realtime.hostile_sessions", double(hostile.sessions), "sessions");
  kestrova_bench::figure("realtime.peak_rss_mb_largest_messages", largest_mb, "MB");
  return 0;
}
