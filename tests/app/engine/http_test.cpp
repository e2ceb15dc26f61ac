#include "kestrova_app/engine/http.hpp"

#include <future>

#include <gtest/gtest.h>

#include "kestrova_app/engine/engine.hpp"
#include "support/scoped_env.hpp"
#include "support/script_peer.hpp"
#include "support/service_double.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

namespace engine = kestrova_app::engine;
namespace json = kestrova_core::json;
using engine::Delivery;
using kestrova_app::net::Failure;
using kestrova_test::ScopedEnv;
using kestrova_test::ServiceDouble;
using kestrova_test::TestEngine;

namespace {

// Long enough for a TLS handshake on a busy machine, short enough for the silent ports.
constexpr std::chrono::milliseconds kFaultTimeout{6000};

engine::HttpOptions options(const std::filesystem::path& ca_file) {
  return {"Kestrova/1.0.1", kFaultTimeout, ca_file, true};
}

}  // namespace

TEST(HttpClient, FailuresAreClassifiedByKindBytesSentHeadersAndTunnel) {
  struct Case {
    Failure failure;
    std::uint64_t sent;
    bool headers;
    long proxy;  // the proxy's answer to CONNECT, 0 without a proxy
    Delivery expected;
  };
  const Case cases[] = {
      {Failure::request, 0, false, 0, Delivery::not_reached},
      {Failure::resolve, 0, false, 0, Delivery::not_reached},
      {Failure::connect, 0, false, 0, Delivery::not_reached},
      {Failure::timeout, 0, false, 0, Delivery::not_reached},
      {Failure::timeout, 310, false, 0, Delivery::reached},
      {Failure::timeout, 310, true, 0, Delivery::reply_not_read},
      {Failure::receive, 310, false, 0, Delivery::reached},
      {Failure::send, 0, false, 0, Delivery::reached},
      {Failure::tls, 0, false, 0, Delivery::reached},
      {Failure::protocol, 310, false, 0, Delivery::reached},
      {Failure::proxy, 0, false, 0, Delivery::reached},
      {Failure::too_large, 310, true, 0, Delivery::reply_not_read},
      {Failure::protocol, 310, true, 0, Delivery::reply_not_read},
      // A refused tunnel never carried the request, whatever the failure is called.
      {Failure::proxy, 0, false, 403, Delivery::not_reached},
      {Failure::receive, 120, false, 426, Delivery::not_reached},
      {Failure::timeout, 120, false, 407, Delivery::not_reached},
      // Through an open tunnel the usual rules hold.
      {Failure::receive, 310, false, 200, Delivery::reached},
      {Failure::timeout, 0, false, 200, Delivery::not_reached},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::classify_failure(c.failure, c.sent, c.headers, c.proxy), c.expected)
        << int(c.failure) << "/" << c.sent << "/" << c.proxy;
}

TEST(HttpClient, EveryTransportFailureOfTheFaultPortsIsClassifiedAndKeyed) {
  ServiceDouble service;
  struct Case {
    const char* mode;
    Delivery delivery;
  };
  const Case cases[] = {
      {"refused", Delivery::not_reached},          {"connect_timeout", Delivery::not_reached},
      {"silent", Delivery::not_reached},           {"reset_at_connect", Delivery::reached},
      {"not_tls", Delivery::reached},              {"tls_silent", Delivery::reached},
      {"reset", Delivery::reached},                {"stall", Delivery::reply_not_read},
      {"garbage", Delivery::reached},
  };
  engine::HttpAgent agent(options(service.ca_file()));
  // The slow cases wait for the time-out: run them side by side.
  std::vector<std::future<engine::HttpExchange>> exchanges;
  for (const auto& c : cases)
    exchanges.push_back(std::async(std::launch::async, [&agent, &service, mode = c.mode] {
      return agent.post(service.fault_url(mode) + "/app/public/1.0/version", {{"Content-Type", "application/json"}},
                        "{}");
    }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto exchange = exchanges[i].get();
    EXPECT_NE(exchange.failure, Failure::none) << cases[i].mode;
    // A reset right after the accept is seen either as a failed connect (not reached) or as a
    // failed TLS handshake (reached), as it comes before or after the connection is taken.
    if (std::string_view(cases[i].mode) == "reset_at_connect")
      EXPECT_NE(exchange.delivery, Delivery::reply_not_read) << exchange.error_text;
    else
      EXPECT_EQ(exchange.delivery, cases[i].delivery) << cases[i].mode << ": " << exchange.error_text;
  }

  // The engine's keys: a read-only request tells whether it may have arrived; a keyed one
  // always answers "network", its key making a repeat safe.
  for (const auto& c : cases) {
    if (std::string_view(c.mode) == "connect_timeout" || std::string_view(c.mode) == "silent" ||
        std::string_view(c.mode) == "tls_silent" || std::string_view(c.mode) == "reset_at_connect")
      continue;  // waits for the time-out again, or races as above
    TestEngine t(service.fault_url(c.mode), service.ca_file(), std::make_shared<kestrova_test::FakeKeychain>(),
                 kFaultTimeout);
    auto read_only = engine::request(*t.engine, "/app/public/1.0/version", json::Value::object());
    ASSERT_FALSE(read_only) << c.mode;
    EXPECT_EQ(read_only.error().key, c.delivery == Delivery::not_reached ? "network" : "network.lost") << c.mode;
    EXPECT_EQ(read_only.error().status, 0) << c.mode;
    auto keyed = engine::request(*t.engine, "/device/public/1.0/register", json::Value::object());
    ASSERT_FALSE(keyed) << c.mode;
    EXPECT_EQ(keyed.error(), engine::EngineError(0, "network", "", "", 0)) << c.mode;
    EXPECT_EQ(t.stored().pending.size(), c.delivery == Delivery::not_reached ? 0u : 1u) << c.mode;
  }
}

TEST(HttpClient, TheServiceIsRefusedWithoutItsCa) {
  ServiceDouble service;
  TestEngine trusted(service.base_url(), service.ca_file());
  ASSERT_TRUE(engine::request(*trusted.engine, "/app/public/1.0/version", json::Value::object()));

  TestEngine untrusted(service.base_url(), "");
  service.clear_requests();
  auto refused = engine::request(*untrusted.engine, "/app/public/1.0/version", json::Value::object());
  ASSERT_FALSE(refused);
  // A certificate failure counts as reached.
  EXPECT_EQ(refused.error().key, "network.lost");
  EXPECT_TRUE(service.requests().empty());

  engine::HttpAgent agent(options(""));
  const auto exchange = agent.post(service.base_url() + "/app/public/1.0/version", {}, "{}");
  EXPECT_EQ(exchange.failure, Failure::tls) << exchange.error_text;
  EXPECT_NE(exchange.error_text.find("certificate is not trusted"), std::string::npos) << exchange.error_text;
}

TEST(HttpClient, KeepsTheConnectionAliveAndSendsOnlyItsOwnHeaders) {
  ServiceDouble service;
  engine::HttpAgent agent(options(service.ca_file()));
  for (int i = 0; i < 3; ++i) {
    const auto exchange = agent.post(service.base_url() + "/app/public/1.0/version",
                                     {{"Content-Type", "application/json"}, {"X-DEVICE-ID", "d"}, {"X-DEVICE-KEY", "k"}},
                                     "{}");
    ASSERT_EQ(exchange.failure, Failure::none) << exchange.error_text;
    EXPECT_EQ(exchange.status, 200);
    EXPECT_EQ(exchange.new_connections, i == 0 ? 1 : 0) << "exchange " << i;
  }
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Accept"), std::nullopt);
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

TEST(HttpClient, OnlyTheHeaderCountsForRetryAfterNeverATrailer) {
  ServiceDouble service;
  // Both ports answer 429 in chunks with the trailer "Retry-After: 60"; "trailer" also sends the
  // header "Retry-After: 7".
  const std::pair<const char*, std::optional<std::string>> cases[] = {{"trailer", "7"},
                                                                      {"trailer_only", std::nullopt}};
  for (const auto& [mode, header] : cases) {
    engine::HttpAgent agent(options(service.ca_file()));
    const auto exchange = agent.post(service.fault_url(mode) + "/app/public/1.0/version", {}, "{}");
    ASSERT_EQ(exchange.failure, Failure::none) << mode << ": " << exchange.error_text;
    EXPECT_EQ(exchange.status, 429) << mode;
    EXPECT_EQ(exchange.retry_after, header) << mode;

    TestEngine t(service.fault_url(mode), service.ca_file());
    auto reply = engine::request(*t.engine, "/app/public/1.0/version", json::Value::object());
    ASSERT_FALSE(reply) << mode;
    EXPECT_EQ(reply.error(), engine::EngineError(429, "service.busy", "busy", "", header ? 7 : 1)) << mode;
  }
}

TEST(HttpClient, OneAttemptIsOneExchangeEvenOnAReusedConnection) {
  // The double resets the connection after reading the request. A client that sent the request
  // again on a fresh connection after a kept-alive one died would make the service act twice.
  ServiceDouble service;
  TestEngine t(service.base_url(), service.ca_file());
  struct Case {
    const char* path;
    const char* key;
    std::size_t pending;
  };
  const Case cases[] = {
      {"/app/public/1.0/version", "network.lost", 0},  // read-only: it may have arrived
      {"/device/public/1.0/register", "network", 1},   // keyed: the key stays for the repeat
  };
  for (const auto& c : cases) {
    // A first exchange leaves a kept-alive connection for the next.
    ASSERT_TRUE(engine::request(*t.engine, "/app/public/1.0/version", json::Value::object()));
    service.clear_requests();
    service.script(c.path, {{"kind", "reset"}});
    auto reply = engine::request(*t.engine, c.path, json::Value::object());
    ASSERT_FALSE(reply) << c.path;
    EXPECT_EQ(reply.error(), engine::EngineError(0, c.key, "", "", 0)) << c.path;
    EXPECT_EQ(service.requests(0, c.path).size(), 1u) << c.path;
    EXPECT_EQ(t.stored().pending.size(), c.pending) << c.path;
  }
}

TEST(HttpClient, AProxyThatRefusesTheTunnelIsNotTheService) {
  ServiceDouble service;
  // Loopback must go through the proxy, whatever the machine's own settings say.
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  const std::string proxy_script = (kestrova_test::source_dir() / "tests/app/engine/connect_proxy.py").string();
  for (int status : {403, 407, 426, 200}) {
    kestrova_test::ScriptPeer proxy({"/usr/bin/python3", proxy_script, "--status", std::to_string(status)});
    ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    auto settings = kestrova_test::test_settings(service.base_url(), service.ca_file(),
                                                 std::make_shared<kestrova_test::FakeKeychain>(),
                                                 std::make_shared<kestrova_test::EngineHooks>());
    settings.no_proxy = false;
    auto created = engine::Engine::create(std::move(settings));
    ASSERT_TRUE(created) << created.error().to_string();
    (void)engine::take_upgrade_flag();
    service.clear_requests();

    auto reply = engine::request(**created, "/app/public/1.0/version", json::Value::object());
    if (status == 200) {
      EXPECT_TRUE(reply) << "through the tunnel: " << reply.error().key;
      EXPECT_EQ(service.requests().size(), 1u);
      continue;
    }
    ASSERT_FALSE(reply) << status;
    // The service was never reached: neither the proxy's status nor its headers are the service's.
    EXPECT_EQ(reply.error(), engine::EngineError(0, "network", "", "", 0)) << status;
    EXPECT_FALSE(engine::take_upgrade_flag()) << status;
    EXPECT_TRUE(service.requests().empty()) << status;

    engine::HttpAgent agent({"Kestrova/1.0.1", kFaultTimeout, service.ca_file(), false});
    const auto exchange = agent.post(service.base_url() + "/app/public/1.0/version", {}, "{}");
    EXPECT_EQ(exchange.delivery, Delivery::not_reached) << status << ": " << exchange.error_text;
    EXPECT_EQ(exchange.status, 0) << status;
    EXPECT_EQ(exchange.retry_after, std::nullopt) << status;
  }
}
