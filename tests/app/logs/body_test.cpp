#include "kestrova_app/logs/body.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kestrova_app/logs/mask.hpp"
#include "masked_whole.hpp"

namespace logs = kestrova_app::logs;

namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// An upload of telemetry as the outbox builds it, `lines` samples long.
std::string batch_body(std::size_t lines) {
  std::string body = R"({"batchId":"6f1c2a3b-1111-4222-8333-444455556666","deviceId":"d-1","sentAt":"2025-03-01T08:15:30.25Z","samples":[)";
  for (std::size_t i = 0; i < lines; ++i)
    body += (i ? "," : "") + fmt::format(R"({{"dbEst":70.{},"route":"airpods","seq":{},"ts":"2024-05-01T10:00:00.123Z","type":"volume"}})", i % 10, i + 1);
  return body + "]}";
}

}  // namespace

TEST(MaskBody, DeeplyNestedBodiesAreMaskedAsText) {
  const std::size_t depth = 19'000;
  const std::string body = R"({"token":"x","a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(logs::mask_body(body), "***");
  const std::string spaced = R"({"a": )" + std::string(depth, '[') + std::string(depth, ']') + R"(, "token": "x"})";
  const std::string masked = logs::mask_body(spaced);
  EXPECT_TRUE(masked.ends_with("\xE2\x80\xA6[" + std::to_string(spaced.size()) + " bytes]")) << masked.substr(4096);
  EXPECT_TRUE(logs::mask_text(spaced).ends_with(R"(]], "token": "***"})"));
}

TEST(MaskBody, JsonIsMaskedAndSortedTextIsMaskedAndLongBodiesAreCut) {
  EXPECT_EQ(logs::mask_body(R"({"data":{"name":null},"code":200})"), R"({"code":"***","data":{"name":null}})");
  EXPECT_EQ(logs::mask_body(R"("password: x")"), R"("password: x")");
  EXPECT_EQ(logs::mask_body("password: hunter2"), "password: ***");
  EXPECT_EQ(logs::mask_body("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
  // JSON syntax is masked as JSON even when it repeats a member, and every repeat is masked.
  EXPECT_EQ(logs::mask_body(R"({"ok":true,"data":{"refreshToken":"R","refreshToken":"R"}})"),
            R"({"data":{"refreshToken":"***","refreshToken":"***"},"ok":true})");
  EXPECT_EQ(logs::mask_body(R"({"password": "h2", "password": "h2"})"), R"({"password":"***","password":"***"})");
  // A NUL ends nothing: what follows is logged, and masked.
  using namespace std::string_literals;
  EXPECT_EQ(logs::mask_body("{\"a\":1}\0 password: x"s), "{\"a\":1}\0 password: ***"s);

  const std::string exact(logs::kBodyLimitChars, 'a');
  EXPECT_EQ(logs::mask_body(exact), exact);
  const std::string cut = logs::mask_body(std::string(5000, 'a'));
  EXPECT_EQ(cut, std::string(4096, 'a') + "\xE2\x80\xA6[5000 bytes]");
  // The limit counts characters, and the length is of the body as received.
  std::string wide;
  for (int i = 0; i < 4097; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(logs::mask_body(wide), wide.substr(0, 2 * 4096) + "\xE2\x80\xA6[8194 bytes]");
}

TEST(MaskBody, OnlyWhatIsKeptIsMaskedWithTheSameResultAsTheWhole) {
  const std::string edge(logs::kBodyLimitChars - 3, 'a');
  const std::string cases[] = {
      batch_body(2000),
      // The first member once sorted is larger than what is kept, with escapes at the cut.
      R"({"token":"t","a":")" + repeated("\\u00e9\\ud83d\\ude00\\n\\\"", 5000) + R"("})",
      R"({"b":1,"a":")" + repeated("x", 100'000) + R"("})",
      // A sensitive member whose value is large goes whole; null stays.
      R"({"password":[)" + repeated("1,", 50'000) + R"(1],"name":null,"n":1e5,"m":-0.0})",
      // Repeated members, a byte order mark, nesting and numbers as the writer writes them.
      "\xEF\xBB\xBF" + repeated(R"([{"z":1,"code":2,"z":3.50},)", 2000) + "true]",
      // Not JSON: a secret that the cut falls inside of is masked whole.
      edge + " ann.lee@example.com " + repeated("word ", 50'000),
      edge + R"( {"password": ")" + repeated("hunter2 ", 10'000) + R"("})",
      repeated("Bearer ", 700) + repeated("x\xFF ", 50'000),
      "short",
  };
  for (const std::string& body : cases) {
    const std::string masked = logs::mask_body(body);
    EXPECT_EQ(masked, kestrova_test::masked_whole(body)) << body.substr(0, 80);
  }
  EXPECT_EQ(logs::mask_body(cases[5]).find("ann"), std::string::npos);
}
