#include "kestrova_core/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace json = kestrova_core::json;

TEST(Json, RecordKeepsDeclarationOrderAndMapSortsByBytes) {
  json::Value record = json::Value::object();
  record["zeta"] = 1;
  record["alpha"] = 2;
  record["Beta"] = 3;
  EXPECT_EQ(json::dump(record), R"({"zeta":1,"alpha":2,"Beta":3})");
  // Byte order: upper case before lower case, "é" (0xC3 0xA9) after every ASCII key.
  record["\xC3\xA9t\xC3\xA9"] = json::Value::object({{"b", 1}, {"a", 2}});
  EXPECT_EQ(json::dump(json::sorted(record)),
            "{\"Beta\":3,\"alpha\":2,\"zeta\":1,\"\xC3\xA9t\xC3\xA9\":{\"a\":2,\"b\":1}}");
}

TEST(Json, NumbersAreShortestRoundTripAndNonFiniteIsNull) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {78.3, "78.3"},
      {1.0, "1.0"},
      {1e300, "1e+300"},
      {-0.5, "-0.5"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(json::Value(c.value)), c.text) << c.text;
    if (std::isfinite(c.value)) {
      auto back = json::parse(c.text);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->get<double>(), c.value);
    }
  }
}

TEST(Json, InvalidUtf8IsReplacedWithoutThrowing) {
  json::Value v = std::string("ok\xFF\xC3");
  std::string text;
  ASSERT_NO_THROW(text = json::dump(v));
  EXPECT_EQ(text, "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(Json, ParseRefusesRepeatedMembersAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":2})", "repeated member \"a\""},
      {R"({"x":{"a":1,"a":1}})", "repeated member \"a\""},
      {R"([{"a":1},{"a":2}])", ""},
      {R"({"a":{"a":1}})", ""},
      {R"({"a":1} trailing)", "invalid JSON"},
      {R"({"a":)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(parsed) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_NE(parsed.error().message().find(c.error), std::string::npos)
          << c.text << " -> " << parsed.error().message();
    }
  }
}

TEST(Json, ParseRefusesANulByteThatWouldEndTheText) {
  using namespace std::string_view_literals;
  auto parsed = json::parse("{\"a\":1}\0 {"sv);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().message().find("NUL"), std::string::npos);
}

TEST(Json, ParseRefusesNestingPastTheLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth)));
  auto too_deep = json::parse(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().message().find("nested deeper"), std::string::npos);
  // Deep enough to overflow the stack of a recursive walker.
  EXPECT_FALSE(json::parse(std::string(100'000, '[')));
}

TEST(Json, ReadersSkipUnknownMembersAndCheckTypes) {
  auto v = json::parse(R"({"seq":7,"extra":{"deep":[1]},"name":"x","ratio":1,"neg":-1,"f":1.5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*json::required<std::int64_t>(*v, "seq"), 7);
  EXPECT_EQ(*json::required<std::string>(*v, "name"), "x");
  EXPECT_EQ(*json::required<double>(*v, "ratio"), 1.0);
  EXPECT_FALSE(json::member<std::string>(*v, "absent")->has_value());
  EXPECT_FALSE(json::member<std::uint64_t>(*v, "neg"));
  EXPECT_FALSE(json::member<std::int64_t>(*v, "f"));

  auto wrong = json::required<std::int64_t>(*v, "name");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "member \"name\": expected an integer, found a string");
  auto missing = json::required<bool>(*v, "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "member \"absent\" is missing");
  EXPECT_FALSE(json::member<bool>(json::Value::array(), "x"));
}

TEST(Json, StrictEqualityTellsNumberFormsApart) {
  auto p = [](const char* t) { return *json::parse(t); };
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1", "\"1\"", false},
      {"1.0", "1.0", true},
      {"-1", "-1", true},
      {R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"[1,2]", "[2,1]", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::strict_equal(p(c.a), p(c.b)), c.equal) << c.a << " vs " << c.b;
  // An unsigned and a signed integer of the same value are the same number.
  EXPECT_TRUE(json::strict_equal(json::Value(std::uint64_t{5}), json::Value(std::int64_t{5})));
  EXPECT_FALSE(json::strict_equal(json::Value(std::uint64_t{5}), json::Value(std::int64_t{-5})));
}

TEST(Json, AppendStringWritesExactlyWhatDumpWrites) {
  // Every byte value, at every place in an eight-byte word and in a short tail.
  std::vector<std::string> texts = {"", "plain", "a longer plain text of several words"};
  for (int byte = 0; byte < 256; ++byte)
    for (std::size_t at : {0, 3, 7, 8, 12})
      texts.push_back(std::string(at, 'x') + static_cast<char>(byte) + std::string(13 - at, 'y'));
  texts.push_back("caf\xC3\xA9 \xF0\x9F\x98\x80");
  texts.push_back("bad \xFF\xC3 bytes");
  for (const auto& text : texts) {
    std::string out = "[";
    json::append_string(out, text);
    EXPECT_EQ(out, "[" + json::dump(json::Value(text))) << text;
  }
}

TEST(Json, RecordMembersNameThePositionalForm) {
  constexpr std::string_view names[] = {"model", "offset", "seeded"};
  struct Case {
    const char* text;
    const char* members;  // null: refused
  };
  const Case cases[] = {
      {R"({"offset":1,"extra":true})", R"({"offset":1,"extra":true})"},
      {R"(["A",1])", R"({"model":"A","offset":1})"},
      {R"([null,1,true])", R"({"model":null,"offset":1,"seeded":true})"},
      {R"(["A"])", nullptr},
      {R"(["A",1,true,0])", nullptr},
      {R"("A")", nullptr},
      {"null", nullptr},
  };
  for (const auto& c : cases) {
    auto members = json::record_members(*json::parse(c.text), names, 2);
    if (c.members) {
      ASSERT_TRUE(members) << c.text;
      EXPECT_EQ(json::dump(*members), c.members);
    } else {
      EXPECT_FALSE(members) << c.text;
    }
  }
}
