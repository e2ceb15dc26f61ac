/*
 * Checks what HTTP exchanges leave in the log: paths cut down to templates, masked tickets, a
 * level chosen by status, and no secret in the clear after a whole run. The last test works in two
 * processes. A child drives the engine against a service double, writes the secrets it met to a
 * file and exits; the parent then searches the child's log for each of them.
 */
#include "kestrova_app/logs/http.hpp"

#include <gtest/gtest.h>

#include "kestrova_app/engine/engine.hpp"
#include "kestrova_app/logs/sinks.hpp"
#include "support/files.hpp"
#include "support/json_lines.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/service_double.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

namespace logs = kestrova_app::logs;
namespace engine = kestrova_app::engine;
namespace json = kestrova_core::json;

TEST(HttpLog, PathTemplates) {
  // The pairs sit on both sides of each limit: six digits become [id] and five stay, 24 letters
  // become [token] and 23 stay. A character outside the accepted set ends the path instead of
  // being replaced, so "/a%20b/c" gives "/a" and the two-byte "é" leaves "/caf".
  const std::pair<const char*, const char*> cases[] = {
      {"/device/public/1.0/register", "/device/public/1.0/register"},
      {"/a/b?x=1", "/a/b"},
      {"?x=1", ""},
      {"/users/3f2b8c1e-9d4a-4b7e-8f00-0123456789ab/detail", "/users/[id]/detail"},
      {"/users/3F2B8C1E-9D4A-4B7E-8F00-0123456789AB", "/users/[id]"},
      {"/n/123456/m/12345", "/n/[id]/m/12345"},
      {"/t/abcdefghijklmnopqrstuvwx", "/t/[token]"},
      {"/t/abcdefghijklmnopqrstuvw", "/t/abcdefghijklmnopqrstuvw"},
      {"/a%20b/c", "/a"},
      {"/café/x", "/caf"},
      {"//x/", "//x/"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(logs::path_template(path), expected) << path;
  EXPECT_EQ(logs::sanitize_path("/a b"), "/a");
}

TEST(HttpLog, TicketsAreMaskedWherePathsOrUrlsCarryThem) {
  // A value ends at "&", "#", a quote or a space, so what follows it survives. An empty value gets
  // no stars, and the JSON member "ticket" is left alone because only "ticket=" is looked for.
  const std::pair<const char*, const char*> cases[] = {
      {"/realtime/socket?ticket=tkt.abc123", "/realtime/socket?ticket=***"},
      {"wss://h:1/s?a=1&ticket=tkt.x&b=2", "wss://h:1/s?a=1&ticket=***&b=2"},
      {R"({"path":"/s?ticket=tkt.x","ticket":"***"})", R"({"path":"/s?ticket=***","ticket":"***"})"},
      {"ticket=a ticket=b#frag", "ticket=*** ticket=***#frag"},
      {"ticket=", "ticket="},
      {"no tickets here", "no tickets here"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(logs::mask_ticket(text), expected) << text;
}

TEST(HttpLog, SummaryLevelsByStatus) {
  // Summaries and bodies go to different targets, so each has its own capture, and every exchange
  // must add one event to both.
  kestrova_test::LogCapture summaries("kestrova_app::logs");
  kestrova_test::LogCapture bodies("kestrova_body");
  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer eyJx"}, {"X-APP", "D"}};
  // 499 and 500 are the two sides of the step from info to warn; 0 counts as a warning too.
  for (std::uint16_t status : {0, 200, 401, 499, 500, 503})
    logs::log_http("POST", "/p/q?secret=1", status, headers, 15, "{}", "");
  const auto events = summaries.events();
  ASSERT_EQ(events.size(), 6u);
  const std::vector<std::string> levels = {"warn", "info", "info", "info", "warn", "warn"};
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].level, levels[i]) << i;
  // The query is gone from the summary, and "secret=1" with it.
  EXPECT_EQ(events[1].message, "POST /p/q -> 200 in 15 ms");
  ASSERT_EQ(bodies.events().size(), 6u);
  EXPECT_EQ(bodies.events()[0].level, "debug");
}

TEST(HttpLogDeathTest, AWholeRunLogsNoTokenKeyCodeOrTicketInTheClear) {
  kestrova_test::TempDir dir;
  const auto secrets_file = dir / "secrets.txt";
  // The block runs in a child process, so its variables are lost to the parent and the secrets
  // have to travel through a file. Exit codes 2, 3 and 4 tell which step failed. std::_Exit
  // flushes no buffers, so the log lines must have been written out before it is reached.
  EXPECT_EXIT(
      {
        logs::init(dir / "logs");
        kestrova_test::ServiceDouble service;
        kestrova_test::TestEngine t(service.base_url(), service.ca_file());
        engine::Engine& e = *t.engine;
        std::vector<std::string> secrets;
        const std::string code = service.pairing_code();
        const std::string captcha = "cpt.captcha-token-from-the-page";
        if (!e.pair(code, captcha)) std::_Exit(2);
        const auto first = *e.session();
        // An expired token: the next call refreshes it.
        service.configure(json::Value{{"expiryText", "2000-01-01T00:00:00Z"}});
        if (!e.pair(service.pairing_code(), captcha)) std::_Exit(3);
        const auto second = *e.session();
        auto ticket = e.call("/realtime/public/1.0/ticket", json::Value::object());
        if (!ticket) std::_Exit(4);
        const auto third = *e.session();
        service.configure(json::Value{{"expiryText", nullptr}});
        (void)e.register_device("AirPods Pro");
        const std::string batch_id = engine::random_id();
        (void)e.upload_batch(json::dump(json::Value{{"batchId", batch_id},
                                                    {"deviceId", e.device_id()},
                                                    {"sentAt", "2026-01-01T00:00:00Z"},
                                                    {"samples", json::Value::array()}}),
                             batch_id);
        (void)e.release();
        for (const auto& s : {first, second, third}) {
          // Pairing again and refreshing each replace the session, so copies were taken along the
          // way: tokens no longer in use must stay out of the log too.
          secrets.push_back(s.access);
          secrets.push_back(s.refresh);
        }
        secrets.push_back(code);
        secrets.push_back(captcha);
        secrets.push_back((*ticket)["ticket"].get<std::string>());
        secrets.push_back(t.stored().device_key);
        // A batch's key is its id, which its body names openly; every other key is a secret.
        for (const auto& request : service.requests())
          if (auto key = request.header("Idempotency-Key"); key && request.path != engine::kBatchPath)
            secrets.push_back(*key);
        std::string lines;
        for (const auto& s : secrets) lines += s + "\n";
        kestrova_test::write_file(secrets_file, lines);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");

  const std::string log = kestrova_test::read_file(dir / "logs" / "kestrova.log");
  const auto secrets = kestrova_test::read_lines(secrets_file);
  // Three sessions give six tokens; the code, captcha, ticket and device key make ten, and
  // idempotency keys come on top. Without this floor an empty list would pass the loop below.
  ASSERT_GE(secrets.size(), 10u);
  for (const auto& secret : secrets) {
    // An empty text is found at position 0 of any log and would be reported as a leak.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "in the clear: " << secret;
  }
  // The exchanges were logged, summaries and bodies.
  std::size_t summaries = 0, bodies = 0;
  for (const auto& line : kestrova_test::json_lines(dir / "logs" / "kestrova.log")) {
    if (line["target"] == "kestrova_app::logs" && line.contains("http.status")) {
      ++summaries;
      const std::string names = line["http.headers"].get<std::string>();
      EXPECT_EQ(names.find("Authorization"), std::string::npos);
      EXPECT_EQ(names.find("Idempotency-Key"), std::string::npos);
      // This shows that header names are logged at all, without which the two checks above would
      // prove nothing.
      EXPECT_NE(names.find("X-DEVICE-ID"), std::string::npos);
    }
    if (line["target"] == "kestrova_body") ++bodies;
  }
  // Two pairings, a refresh, the ticket, the registration, the upload and the release make seven.
  EXPECT_GE(summaries, 7u);
  // Had the bodies not been logged, finding no secret would say little about their masking.
  EXPECT_EQ(bodies, summaries);
}
