#include "kestrova_app/logs/mask.hpp"

#include <gtest/gtest.h>

namespace logs = kestrova_app::logs;
namespace json = kestrova_core::json;

TEST(MaskText, MasksSecretsTokenByToken) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      // A key word alone masks the next token, whatever the case and trailing colons.
      {"password: hunter2", "password: ***"},
      {"Code: 7K3MQ9TB now", "Code: *** now"},
      {"token abc def", "token *** def"},
      {"secret:: x", "*** ***"},  // something follows the first colon
      {"codes 123456", "codes 123456"},
      {"the code", "the code"},
      // "Bearer" headers: only the value goes.
      {"Authorization: Bearer eyJhbGciOi.x.y", "Authorization: Bearer ***"},
      {"Authorization: Bearer opaque-token", "Authorization: Bearer ***"},
      {"Authorization:", "Authorization:"},
      // Signed web tokens and at signs, anywhere.
      {"got eyJhbGciOiJIUzI1NiJ9 back", "got *** back"},
      {"eyJ", "***"},
      {"ey", "ey"},
      {"mail ann@example.com today", "mail *** today"},
      {"@ alone", "*** alone"},
      // A sensitive key joined to its value.
      {"refreshToken=abc", "***"},
      {"userName:Ann", "***"},
      {"status=ok", "status=ok"},
      {"deviceKey=", "deviceKey="},
      {"a=b:c", "a=b:c"},
      // Whitespace: every character stays where it was, any kind splits tokens, and empty
      // tokens neither take the mask nor use it up.
      {"password:  hunter2", "password:  ***"},
      {"password:\t\thunter2 end", "password:\t\t*** end"},
      {"Bearer\teyJhbGciOi", "Bearer\t***"},
      {"Bearer\topaque", "Bearer\t***"},
      {"code\n7K3MQ9TB", "code\n***"},
      {"code\r\n7K3MQ9TB", "code\r\n***"},
      {"a\vtoken\fsecret-ish", "a\vtoken\f***"},
      {"  two  spaces  ", "  two  spaces  "},
      {" ", " "},
      {"", ""},
      // The flag never outlives one text.
      {"ends with password:", "ends with password:"},
  };
  for (const auto& c : cases) EXPECT_EQ(logs::mask_text(c.text), c.expected) << c.text;
  EXPECT_EQ(logs::mask_text("next one"), "next one");
}

TEST(MaskText, SensitiveKeysAndHeaders) {
  for (const char* key : {"accessExpiresAt", "refreshToken", "displayName", "username", "errorCode",
                          "messageKey", "deviceKey", "Idempotency-Key", "Cookie", "AUTHORIZATION",
                          "x-captcha", "phoneNumber", "ticketId", "Email"})
    EXPECT_TRUE(logs::is_sensitive(key)) << key;
  for (const char* key : {"status", "level", "Content-Type", "seq", "ts", ""})
    EXPECT_FALSE(logs::is_sensitive(key)) << key;
  EXPECT_EQ(logs::mask_header("Authorization", "Bearer x"), "***");
  EXPECT_EQ(logs::mask_header("Idempotency-Key", "k"), "***");
  EXPECT_EQ(logs::mask_header("Content-Type", "application/json"), "application/json");
}

TEST(MaskJson, ReplacesSensitiveValuesAtAnyDepth) {
  auto value = json::parse(R"({"code":409,"data":{"name":null,"items":[{"accessToken":{"a":1}},{"ok":"token x"}],
                              "user":{"displayName":"Ann","age":7}},"flag":true})");
  ASSERT_TRUE(value);
  logs::mask_json(*value);
  EXPECT_EQ(json::dump(*value),
            R"({"code":"***","data":{"name":null,"items":[{"accessToken":"***"},{"ok":"token x"}],)"
            R"("user":{"displayName":"***","age":7}},"flag":true})");
}

TEST(MaskJson, EntriesMaskTextsOnly) {
  using Value = kestrova_core::log::Field::Value;
  const struct {
    Value value;
    Value expected;
  } cases[] = {
      {std::string("token abc"), std::string("token ***")},
      {std::int64_t{42}, std::int64_t{42}},
      {std::uint64_t{7}, std::uint64_t{7}},
      {true, true},
  };
  for (const auto& c : cases) {
    auto [name, value] = logs::mask_entry("field", c.value);
    EXPECT_EQ(name, "field");
    EXPECT_EQ(value, c.expected);
  }
}

TEST(MaskBody, JsonIsMaskedAndSortedTextIsMaskedAndLongBodiesAreCut) {
  EXPECT_EQ(logs::mask_body(R"({"data":{"name":null},"code":200})"), R"({"code":"***","data":{"name":null}})");
  EXPECT_EQ(logs::mask_body(R"("password: x")"), R"("password: x")");
  EXPECT_EQ(logs::mask_body("password: hunter2"), "password: ***");
  EXPECT_EQ(logs::mask_body("bad \xFF byte"), "bad \xEF\xBF\xBD byte");

  const std::string exact(logs::kBodyLimitChars, 'a');
  EXPECT_EQ(logs::mask_body(exact), exact);
  const std::string cut = logs::mask_body(std::string(5000, 'a'));
  EXPECT_EQ(cut, std::string(4096, 'a') + "\xE2\x80\xA6[5000 bytes]");
  // The limit counts characters, and the length is of the body as received.
  std::string wide;
  for (int i = 0; i < 4097; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(logs::mask_body(wide), wide.substr(0, 2 * 4096) + "\xE2\x80\xA6[8194 bytes]");
}
