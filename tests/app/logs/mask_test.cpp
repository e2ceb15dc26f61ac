#include "kestrova_app/logs/mask.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_app/diag/text.hpp"

namespace logs = kestrova_app::logs;
namespace json = kestrova_core::json;

namespace {

struct Case {
  const char* text;
  const char* expected;
};

void check_mask_text(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(logs::mask_text(c.text), c.expected) << c.text;
}

}  // namespace

TEST(MaskText, MasksSecretsTokenByToken) {
  check_mask_text({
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
  });
  EXPECT_EQ(logs::mask_text("next one"), "next one");
}

TEST(MaskText, MasksValuesAfterSpacedSeparatorsSchemesAndQuotedKeys) {
  check_mask_text({
      // A key word, its separator standing alone or trailing, then the value.
      {"password = hunter2", "password = ***"},
      {"password : hunter2 end", "password : *** end"},
      {"token= hunter2", "token= ***"},
      {"Secret=  hunter2", "Secret=  ***"},
      {"x = y", "x = y"},
      {"= hunter2", "= hunter2"},
      // The credentials of the Basic scheme after an authorisation key.
      {"Authorization: Basic dXNlcjpodW50ZXIy", "Authorization: Basic ***"},
      {"Proxy-Authorization: basic dXNlcjpodW50ZXIy x", "Proxy-Authorization: basic *** x"},
      {"authorization=Basic dXNlcjpodW50ZXIy", "*** ***"},
      {"Authorization:Bearer opaque", "*** ***"},
      {"the basic idea", "the basic idea"},
      {"status: basic plan", "status: basic plan"},
      // Quoted sensitive keys: only their values go, whatever white space they hold.
      {R"(sent {"password": "hunter 2"} ok)", R"(sent {"password": "***"} ok)"},
      {R"({"user":{"password": "hunter2"})", R"({"user":{"password": "***"})"},
      {R"({"ok":true,"data":{"refreshToken":"R","refreshToken":"R"}})",
       R"({"ok":true,"data":{"refreshToken":"***","refreshToken":"***"}})"},
      {R"("code" : 409, "name": null, "n": 1)", R"("code" : "***", "name": null, "n": 1)"},
      {R"("accessToken": {"a": [1, "}"]}, "x": 1)", R"("accessToken": "***", "x": 1)"},
      {R"("password": "cut sh)", R"("password": "***")"},
      {R"("password": [1, {"a": )", R"("password": "***")"},
      {R"("password": "a\"b c", "n": 1)", R"("password": "***", "n": 1)"},
      {R"(body "{\"password\": \"hunter 2\"}")", R"(body "{\"password\": "***"}")"},
      {R"("token": x})", R"("token": "***"})"},
      {R"("token": x)", R"("token": "***")"},
      {R"("code": true, "key": -1.5e3)", R"("code": "***", "key": "***")"},
      {R"(member "name": expected a string, found null)", R"(member "name": expected a string, found null)"},
      {R"("token":)", R"("token":)"},
      {R"("token": ,)", R"("token": ,)"},
      {R"(say "hi": "there" "status": 3)", R"(say "hi": "there" "status": 3)"},
      {R"(he said "x" then "a:b": "c")", R"(he said "x" then "a:b": "c")"},
      // Only the word null itself is null: a word that merely begins with it is a value.
      {R"({"password": nullhunter2})", R"({"password": "***"})"},
      {R"("token": null_8f3a9c1d)", R"("token": "***")"},
      {R"("token": null})", R"("token": null})"},
      // Quoted texts inside a value are skipped at their own level of quoting, so JSON quoted
      // inside the text ends where it ends and the JSON after it is still read.
      {R"(retry of \"password\":{\"a\":1} gave {"user":{"token":[{"v":"\"q\""}, "hunter2"]}})",
       R"(retry of *** gave {"user":{"token":"***"}})"},
      // Keys are read as what their escapes stand for, at any level of quoting.
      {R"({"pass\u0077ord": "hunter2"})", R"({"pass\u0077ord": "***"})"},
      {R"({\"pass\\u0077ord\": \"hunter 2\"})", R"({\"pass\\u0077ord\": "***"})"},
      {R"({"\u0000name": "Ann Lee"})", R"({"\u0000name": "***"})"},
      {R"({"a\\": "x", "n": 1})", R"({"a\\": "x", "n": 1})"},
      // JSON quoted twice: the whole value goes, not its first word.
      {R"({\\\"password\\\":\\\"hunter 2\\\"})", "***"},
      {R"({\\\"password\\\": \\\"hunter 2\\\"}, more)", R"({\\\"password\\\": "***"}, more)"},
  });
}

TEST(MaskText, QuotedValuesOnlyAddToWhatTheWordsMask) {
  check_mask_text({
      // A token that the word rules mask goes whole, even where a quoted value lies inside it.
      {R"("Cookie": "token":hunter2)", R"("Cookie": ***)"},
      {R"("key": secret}=hunter2)", R"("key": ***)"},
      {R"(id=hunter2"email":a@b.c)", "***"},
      {R"("password": "a b" token:hunter2)", R"("password": "***" ***)"},
      {R"("name": "Ann Lee"token=hunter2 next)", R"("name": *** next)"},
      // A masked word inside a value goes with the value; one reaching past it takes the rest.
      {R"({"code": "a@b c"})", R"({"code": "***"})"},
      {R"({"code": "a b@c"})", R"({"code": ***)"},
      // A key word inside a quoted value still hides the word after it, outside the value.
      {R"("password": "x y" Bearer opaque)", R"("password": "***" Bearer ***)"},
      // What the words read once a value is replaced still counts: here "***"token=x.
      {R"("password": "a:b"token=x)", R"("password": ***)"},
      {R"(say "secret":"a b"c)", R"(say ***)"},
  });
}

TEST(MaskText, WordsThatMatterAreFoundWhereverTheyFallInTheText) {
  // Ordinary words are stepped over many at a time: each case goes after plain words of every
  // length up to a few blocks, so that what matters in it falls at every place in a block and
  // across the edge of one, and must read as it does alone.
  const std::string sentence = "the quick brown fox jumps over a lazy dog and sits by the stove, then sleeps ";
  const std::string words = sentence + sentence + sentence;
  const std::string long_word(70, 'x');
  const Case cases[] = {
      {"token hunter2 next", "token *** next"},
      {"Password: hunter2", "Password: ***"},
      {"eyJhbGciOiJIUzI1NiJ9 next", "*** next"},
      {"ann@example.com next", "*** next"},
      {"userName:Ann next", "*** next"},
      {R"({"password": "a b"} next)", R"({"password": "***"} next)"},
      {"tokens stove codes", "tokens stove codes"},
      {"a", "a"},
  };
  for (const std::string& tail : {std::string(), std::string(" "), std::string("   \n")}) {
    for (std::size_t shift = 0; shift <= 140; ++shift) {
      // The words cut at `shift` bytes, the last one cut short blanked out.
      std::string before = words.substr(0, shift);
      std::fill(before.begin() + static_cast<std::ptrdiff_t>(before.find_last_of(' ') + 1), before.end(), ' ');
      for (const std::string& between : {std::string(), long_word + " "}) {
        for (const auto& c : cases) {
          const std::string text = before + between + c.text + tail;
          const std::string expected = before + between + c.expected + tail;
          EXPECT_EQ(logs::mask_text(text), expected) << text;
          std::string escaped;
          json::append_escaped(escaped, expected);
          std::string room(logs::kMaskedBytesPerByte * text.size(), '\0');
          room.resize(static_cast<std::size_t>(logs::write_masked_json(room.data(), text) - room.data()));
          EXPECT_EQ(room, escaped) << text;
        }
      }
    }
  }
}

TEST(MaskText, WordsAreReadWholeWhateverTheyBeginWith) {
  // Words are stepped over unless their first two letters may begin a key word or "eyJ"; those
  // are read whole, and only the whole word counts.
  check_mask_text({
      {"to be or not to be, see the coders", "to be or not to be, see the coders"},
      {"tokenize secrets passwords codec bearers", "tokenize secrets passwords codec bearers"},
      {"Token  x", "Token  ***"},
      {"BEARER y z", "BEARER *** z"},
      {"pa\tpassword\vhunter2", "pa\tpassword\v***"},
      {"eyj eyJ EyJ eyJx", "eyj *** EyJ ***"},
      {"last word is code", "last word is code"},
      {"c", "c"},
      {"co", "co"},
      {"e", "e"},
      {"ey", "ey"},
      {"eyJ", "***"},
  });
}

TEST(MaskText, WordsWithASeparatorAreReadByTheirKeyAndTheirAtSigns) {
  // A word with ":" or "=" is stepped over when what comes before its first one is neither
  // sensitive nor a key word, unless it holds "@" anywhere.
  check_mask_text({
      {"see http://host:80/a?b=c then x", "see http://host:80/a?b=c then x"},
      {"at file.js:1:2 userName:Ann", "at file.js:1:2 ***"},
      {"mode=fast token=x", "mode=fast ***"},
      {"url:x@y next", "*** next"},
      {"status:ok:fine@home next", "*** next"},
      {"ts:12:00 eyJ:1", "ts:12:00 ***"},
      {"bearer:x next", "bearer:x next"},
      {"bearer: next", "bearer: ***"},
      {"Bearer:= next", "Bearer:= ***"},
      {"x:y\tpassword=:\tz", "x:y\t***\t***"},
  });
}

TEST(MaskText, ValuesInsideATokenMaskedWhole) {
  check_mask_text({
      // A token that runs to the end of the text hides every value inside it.
      {R"({"code":0,"name":"Ann","n":1})", "***"},
      // A value that reaches into the next token joins it to the masked one.
      {R"({"code":0,"name":"Ann Lee","n":1})", "***"},
      {R"({"code":0,"name":"Ann Lee","n":1} token x)", "*** token ***"},
      {R"(x {\"code\":\"1\",\"m\":\"a b\"} token x)", R"(x *** b\"} token ***)"},
      // Values inside one masked token, after its key: the token goes and the words after it
      // read as after any masked token.
      {R"({\"code\":\"1\"}; token x)", "*** token ***"},
      {R"("key":"a"token x)", "*** x"},
      {R"(a {"token":"x y"})", "a ***"},
      // Values in a token that is not masked go alone.
      {R"({"id":1,"name":"Ann Lee"})", R"({"id":1,"name":"***"})"},
      {R"(id={"name":"x"} bearer y)", R"(id={"name":"***"} bearer ***)"},
      {R"(n:{"code":"a"},basic x)", R"(n:{"code":"***"},basic x)"},
  });
}

// Random texts made of what the masking looks for: every writer must give the same masked
// text, the JSON one escaped as the JSON writer escapes it, and a prefix must be one.
TEST(MaskText, EveryWriterGivesTheSameMaskedText) {
  static const std::vector<std::string> kPieces = {
      " ", "  ", "\t", "\n", "\r\n", "\v", "\f", ":", "=", "@", "\"", "\\", "\\\"", "\\\\\\\"", "{", "}", "[",
      "]", ",", "a", "e", "ey", "eyJ", "EyJ", "null", "true", "-1", "7", "to", "be", "code", "Token", "BEARER",
      "secret", "password", "key", "name", "Authorization", "Basic", "pass\\u0077ord", "refreshToken",
      "\xc3\xa4", "\xe2\x80\x93", "\xff", "\xc3", "\x01", "\x1f", "\x7f", std::string(1, '\0'), "plain", "words"};
  std::mt19937 random(7);
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // Some texts long enough to cross several blocks of 64 bytes, runs of one byte among them.
    const std::size_t pieces = below(round % 8 == 0 ? 300 : 30);
    for (std::size_t i = 0; i < pieces; ++i) {
      if (below(10) == 0) text.append(below(90), "ab :\"\\"[below(6)]);
      else text += kPieces[below(kPieces.size())];
    }
    const std::string masked = logs::mask_text(text);
    std::string escaped;
    json::append_escaped(escaped, masked);
    std::string room(logs::kMaskedBytesPerByte * text.size(), '\0');
    room.resize(static_cast<std::size_t>(logs::write_masked_json(room.data(), text) - room.data()));
    ASSERT_EQ(room, escaped) << text;
    for (const std::size_t chars : {std::size_t{0}, below(text.size() + 1), text.size()}) {
      const std::string prefix = logs::mask_text_prefix(text, chars);
      ASSERT_TRUE(masked.starts_with(prefix)) << text << " cut at " << chars;
      ASSERT_TRUE(prefix == masked || kestrova_app::diag::count_chars(prefix) > chars) << text << " cut at " << chars;
    }
  }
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
