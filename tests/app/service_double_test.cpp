// The service double driven from C++ as the engine's tests drive it: started and stopped by
// the helper, answering over TLS to clients that trust its run's CA, scripted and read back
// through the control API. The requests are made with the curl program.
#include "support/service_double.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrova_test {
namespace {

// The exit code curl gives when it cannot verify the server's certificate.
constexpr int kCurlCertificateProblem = 60;

struct Answer {
  // The defaults mean that nothing has happened yet; status stays 0 when no reply head was
  // received, as after a failed TLS handshake.
  int exit = -1;
  int status = 0;
  std::string body;
};

// A file that cannot be opened gives an empty string, which post relies on when curl wrote
// nothing. Binary mode keeps the byte count exact for the size check on a large body.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// POSTs `body` to the double's `path` with the device headers; `trust` adds its CA.
Answer post(const ServiceDouble& service, const TempDir& dir, const std::string& path,
            const std::string& body, bool trust = true,
            const std::vector<std::string>& headers = {}) {
  // With --data-binary curl sends the body unchanged, but takes one that starts with @ as a file
  // name. The device id is repeated in the header check and in the pairing body, so change them
  // together.
  std::vector<std::string> argv = {
      "/usr/bin/curl", "--silent", "--max-time", "60", "--output", (dir / "body").string(),
      "--dump-header", (dir / "head").string(), "--request", "POST", "--data-binary", body,
      "--header", "Content-Type: application/json",
      "--header", "X-DEVICE-ID: 5f0c7a9e-2b1d-4e3f-8a6b-9c0d1e2f3a4b",
      "--header", "X-DEVICE-KEY: Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg"};
  for (const auto& header : headers) {
    argv.push_back("--header");
    argv.push_back(header);
  }
  // Without this option curl falls back on its default authorities, which do not include the one
  // made for the run.
  if (trust) {
    argv.push_back("--cacert");
    argv.push_back(service.ca_file().string());
  }
  argv.push_back(service.base_url() + path);
  // Calls in one test share the directory. If curl failed before writing, the files of the call
  // before would be read as this answer, for example a 200 after a refused certificate.
  std::filesystem::remove(dir / "body");
  std::filesystem::remove(dir / "head");
  Answer answer;
  answer.exit = run_program(argv, {});
  const std::string head = read_file(dir / "head");
  // In "HTTP/1.1 200" the version and the space take 9 characters and the code the next 3, so a
  // usable head is longer than 12. The offset holds for HTTP/1.x status lines.
  if (head.size() > 12) answer.status = std::stoi(head.substr(9, 3));
  answer.body = read_file(dir / "body");
  return answer;
}

TEST(ServiceDouble, AnswersOverTlsOnlyToClientsTrustingItsAuthority) {
  ServiceDouble service;
  TempDir dir;

  const Answer trusted = post(service, dir, "/app/public/1.0/version", "{}");
  EXPECT_EQ(trusted.exit, 0);
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(kestrova_core::json::parse(trusted.body)->at("code"), 200);

  const Answer untrusted = post(service, dir, "/app/public/1.0/version", "{}", false);
  EXPECT_EQ(untrusted.exit, kCurlCertificateProblem);

  // Two calls were made but one request is expected: the client that refused the certificate never
  // got as far as sending its own.
  const auto seen = service.wait_for_requests(1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/app/public/1.0/version");
  EXPECT_EQ(seen[0].header("x-device-id"), "5f0c7a9e-2b1d-4e3f-8a6b-9c0d1e2f3a4b");
  EXPECT_EQ(seen[0].json(), Value::object());
  EXPECT_EQ(seen[0].reply.at("outcome"), "performed");
}

TEST(ServiceDouble, ScriptedFaultsAreUsedUpInOrder) {
  ServiceDouble service;
  TempDir dir;
  // Faults for a path form a queue: the first call gets the 426, the second the large body, and
  // the third finds the queue empty and is answered normally. The size 4194305 is 4 * 1024 * 1024
  // + 1, one byte over 4 MiB.
  service.script("/app/public/1.0/version",
                 {{"kind", "status"}, {"status", 426}, {"key", "app.version.unsupported"}});
  service.script("/app/public/1.0/version", {{"kind", "size"}, {"size", 4194305}});

  EXPECT_EQ(post(service, dir, "/app/public/1.0/version", "{}").status, 426);
  const Answer large = post(service, dir, "/app/public/1.0/version", "{}");
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body.size(), 4194305U);
  EXPECT_EQ(post(service, dir, "/app/public/1.0/version", "{}").status, 200);

  const auto seen = service.wait_for_requests(3);
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].reply.at("outcome"), "fault:status");
  EXPECT_EQ(seen[1].reply.at("outcome"), "fault:size");
  EXPECT_EQ(seen[2].reply.at("outcome"), "performed");
}

TEST(ServiceDouble, PairingCodeRedeemsOnceIntoASession) {
  ServiceDouble service;
  TempDir dir;
  // The user fields given here come back in the tokens once the code is redeemed.
  const std::string code = service.pairing_code({{"user", {{"sessionScope", "device"}}}});
  ASSERT_EQ(code.size(), 8U);
  const std::string body = R"({"appVersion":"1.0.1","captcha":"t","code":")" + code +
                           R"(","deviceId":"5f0c7a9e-2b1d-4e3f-8a6b-9c0d1e2f3a4b",)"
                           R"("deviceName":"Desk","model":"PC","osVersion":"12"})";
  const Answer paired =
      post(service, dir, "/pairing/public/1.0/redeem", body, true, {"Idempotency-Key: r-1"});
  EXPECT_EQ(paired.status, 200);
  const Value tokens = kestrova_core::json::parse(paired.body)->at("content").at("tokens");
  EXPECT_EQ(tokens.at("user").at("sessionScope"), "device");

  // A new Idempotency-Key makes this a separate request and not a repeat of the first, so the
  // refusal is due to the code having been used.
  const Answer again =
      post(service, dir, "/pairing/public/1.0/redeem", body, true, {"Idempotency-Key: r-2"});
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("pairing.code.invalid"), std::string::npos);
  // The refused attempt neither added a session nor ended the first one.
  const Value sessions = service.state().at("sessions");
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_EQ(sessions[0].at("live"), true);
}

TEST(ServiceDouble, LeavesNothingBehind) {
  // Both values are declared outside the inner block so they can still be checked after the double
  // has been destroyed.
  std::filesystem::path ca;
  pid_t pid = 0;
  {
    ServiceDouble service;
    ca = service.ca_file();
    pid = service.ready().at("pid").get<pid_t>();
    EXPECT_TRUE(std::filesystem::exists(ca));
  }
  EXPECT_FALSE(std::filesystem::exists(ca));
  // Signal 0 sends nothing and only tests whether the process exists. ESRCH also shows that it was
  // reaped, since a zombie would still be found.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace kestrova_test
