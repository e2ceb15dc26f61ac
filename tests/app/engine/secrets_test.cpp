/*
 * Checks the life of a device's stored secrets: made by new_identity, written by secrets_json,
 * read back by read_secrets and extended by add_pending_key. The writer is held to an exact text,
 * while the reader is held to what it accepts and to an error that names the fault. Reading gives
 * either the secrets or an error, so the tests check the result before they look inside it. The
 * tests share no state.
 */
#include "kestrova_app/engine/secrets.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace engine = kestrova_app::engine;
namespace json = kestrova_core::json;

TEST(Secrets, NewIdentityHasAVersionFourIdAndAUrlSafeKey) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The whole key has to match, so padding with "=", the "+" and "/" of plain base64, or any
  // length but 43 fails.
  const std::regex key("[A-Za-z0-9_-]{43}");
  // The values are random, so a wrong character may turn up only now and then; fifty identities
  // make it likely to show.
  for (int i = 0; i < 50; ++i) {
    const auto secrets = engine::new_identity();
    EXPECT_TRUE(std::regex_match(secrets.device_id, uuid)) << secrets.device_id;
    EXPECT_TRUE(std::regex_match(secrets.device_key, key)) << secrets.device_key;
    EXPECT_FALSE(secrets.session);
    EXPECT_TRUE(secrets.pending.empty());
  }
  EXPECT_NE(engine::random_id(), engine::random_id());
}

TEST(Secrets, JsonTextRoundTripsInDeclarationOrder) {
  // The user holds 1.0, which must not come out as 1, and the pending name is itself JSON text, so
  // its quotes need escaping once it is a member name: ["/p",{}] becomes [\"/p\",{}].
  engine::Secrets secrets{"id-1", "key-1", engine::Session{"a", "r", *json::parse(R"({"id":"u1","n":1.0})"), "2030-01-01T00:00:00Z"},
                          {{R"(["/p",{}])", "k1"}}};
  const std::string text = engine::secrets_json(secrets);
  EXPECT_EQ(text, R"({"deviceId":"id-1","deviceKey":"key-1","session":{"access":"a","refresh":"r","user":{"id":"u1","n":1.0},)"
                  R"("accessExpiresAt":"2030-01-01T00:00:00Z"},"pending":{"[\"/p\",{}]":"k1"}})");
  const auto back = engine::read_secrets(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->device_id, "id-1");
  ASSERT_TRUE(back->session);
  EXPECT_EQ(*back->session, *secrets.session);
  EXPECT_EQ(back->pending, secrets.pending);

  // A missing session is written as null and an empty table as {}; neither member is left out.
  engine::Secrets bare{"id", "key", std::nullopt, {}};
  EXPECT_EQ(engine::secrets_json(bare), R"({"deviceId":"id","deviceKey":"key","session":null,"pending":{}})");
}

TEST(Secrets, ReadingAcceptsAbsentOptionalMembersAndSkipsUnknownOnes) {
  // Order is fixed for writing only: the third text puts deviceKey first and has an unknown member
  // whose nested value must be stepped over whole.
  for (const char* text : {R"({"deviceId":"i","deviceKey":"k"})", R"({"deviceId":"i","deviceKey":"k","session":null})",
                           R"({"deviceKey":"k","extra":[1,{"x":2}],"deviceId":"i","pending":{}})"}) {
    const auto read = engine::read_secrets(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_FALSE(read->session) << text;
    EXPECT_TRUE(read->pending.empty()) << text;
  }
  // Inside a session a null user is accepted, but a session without the member is an error, as a
  // case in the next test shows.
  const auto with_null_user = engine::read_secrets(
      R"({"deviceId":"i","deviceKey":"k","session":{"access":"a","refresh":"r","user":null,"accessExpiresAt":"x"}})");
  ASSERT_TRUE(with_null_user);
  EXPECT_TRUE(with_null_user->session->user.is_null());
}

// A megabyte: nesting that deep would overflow any stack a reader recursed on, and a vault
// item is a few hundred bytes. (Ten times as much took five minutes of a busy machine under
// the thread sanitizer, which checks every byte the parser reads.)
constexpr std::size_t kHuge = 1'000'000;

TEST(Secrets, CorruptTextsGiveAClearErrorAndNeverACrash) {
  const std::string session_of = R"({"access":"a","refresh":"r","user":null,"accessExpiresAt":"x"})";
  // The second half of a pair is a fragment of the error, so the wording may change as long as it
  // still names the member or the kind of fault.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"deviceId":"i","deviceId":"j","deviceKey":"k"})", "repeated member \"deviceId\""},
      {R"({"deviceId":"i","deviceKey":"k","session":{"access":"a","access":"b","refresh":"r","user":null,"accessExpiresAt":"x"}})",
       "repeated member \"access\""},
      {R"({"deviceId":7,"deviceKey":"k"})", "deviceId"},
      {R"({"deviceKey":"k"})", "deviceId"},
      {R"({"deviceId":"i","deviceKey":null})", "deviceKey"},
      {R"({"deviceId":"i","deviceKey":"k","session":"yes"})", "session"},
      {R"({"deviceId":"i","deviceKey":"k","session":{"access":"a","refresh":"r","accessExpiresAt":"x"}})", "user"},
      {R"({"deviceId":"i","deviceKey":"k","session":{"access":"a","refresh":1,"user":null,"accessExpiresAt":"x"}})", "refresh"},
      {R"({"deviceId":"i","deviceKey":"k","pending":[]})", "pending"},
      // Only an absent table is empty: null is a value of the wrong kind.
      {R"({"deviceId":"i","deviceKey":"k","pending":null})", "pending"},
      {R"({"deviceId":"i","deviceKey":"k","pending":{"f":1}})", "pending"},
      {R"(["i","k"])", "object"},
      {"", "invalid JSON"},
      {std::string(kHuge, '['), "nested deeper"},
      {R"({"deviceId":"i","deviceKey":"k","x":")" + std::string(kHuge, 'a'), "invalid JSON"},
  };
  for (const auto& [text, fragment] : cases) {
    const auto read = engine::read_secrets(text);
    // Two of the texts are about a megabyte long, so a failure prints just their first 120 bytes.
    ASSERT_FALSE(read) << text.substr(0, 120);
    EXPECT_NE(read.error().to_string().find(fragment), std::string::npos)
        << text.substr(0, 120) << " -> " << read.error().to_string();
  }
  // A big but well-formed text is read as it is.
  const std::string big = R"({"deviceId":"i","deviceKey":"k","x":")" + std::string(kHuge, 'a') + "\"}";
  // This text differs from the last corrupt one by its closing quote and brace alone, so that one
  // is refused for being cut short, not for its size.
  EXPECT_TRUE(engine::read_secrets(big));
}

TEST(Secrets, AFullPendingTableIsEmptiedBeforeANewKey) {
  engine::Secrets secrets = engine::new_identity();
  // This stops one key short of the limit. The names f63 and f64 used below must still be new by
  // then, which holds while kPendingLimit is at most 64.
  for (std::size_t i = 0; i + 1 < engine::kPendingLimit; ++i) engine::add_pending_key(secrets, "f" + std::to_string(i), "k");
  EXPECT_EQ(secrets.pending.size(), engine::kPendingLimit - 1);
  // Reaching the limit exactly empties nothing.
  engine::add_pending_key(secrets, "f63", "k63");
  EXPECT_EQ(secrets.pending.size(), engine::kPendingLimit);
  // A full table drops all its entries, not just the oldest, so the size falls from kPendingLimit
  // to 1.
  engine::add_pending_key(secrets, "f64", "k64");
  ASSERT_EQ(secrets.pending.size(), 1u);
  EXPECT_EQ(engine::pending_key(secrets, "f64"), "k64");
  EXPECT_EQ(engine::pending_key(secrets, "f0"), std::nullopt);
}
