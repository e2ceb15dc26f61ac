/*
 * Pins down which texts the JSON reader accepts, how values are written out, and how typed members
 * are taken from an object. Many of the tests run a table of inputs and expected outcomes through
 * one loop. Some hold two functions to each other: is_json must answer as parse does, and
 * append_string must write what dump writes. Output is compared byte for byte, so member order and
 * the form of a number count as part of the result.
 */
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
  // Sorting reaches nested objects as well: the inner b, a comes out as a, b.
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
    // The non-finite values were written as null, which holds no number to read back, so they skip
    // the round trip.
    if (std::isfinite(c.value)) {
      auto back = json::parse(c.text);
      ASSERT_TRUE(back);
      // Exact equality is intended: the shortest text must still identify the same double, so 0.1
      // has to come back as the very value that was written.
      EXPECT_EQ(back->get<double>(), c.value);
    }
  }
}

TEST(Json, InvalidUtf8IsReplacedWithoutThrowing) {
  // 0xFF cannot occur in UTF-8, and 0xC3 opens a two-byte sequence that the end of the string cuts
  // short. Each becomes one U+FFFD, the bytes EF BF BD.
  json::Value v = std::string("ok\xFF\xC3");
  std::string text;
  ASSERT_NO_THROW(text = json::dump(v));
  EXPECT_EQ(text, "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(Json, ParseRefusesRepeatedMembersAtAnyDepth) {
  using namespace std::string_literals;
  struct Case {
    // Held as a std::string because some cases contain NUL bytes, at which a plain C string would
    // end.
    std::string text;
    const char* error;  // empty: accepted
  };
  // A name counts as repeated only within one object. Two array items may both have "a", and so
  // may an object and the object nested inside it.
  const Case cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":2})", "repeated member \"a\""},
      {R"({"x":{"a":1,"a":1}})", "repeated member \"a\""},
      {R"([{"a":1},{"a":2}])", ""},
      {R"({"a":{"a":1}})", ""},
      {R"({"a":1} trailing)", "invalid JSON"},
      {R"({"a":)", "invalid JSON"},
      // The whole length is read: a NUL byte is trailing content, not the end.
      {"{\"a\":1}\0 password: x"s, "invalid JSON: NUL byte at byte 8"},
      {"{\"a\":1}\0"s, "invalid JSON: NUL byte at byte 8"},
      {"{\"a\":\"x\0y\"}"s, "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(parsed) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // The table gives only a part of the message, so a search is used instead of a comparison.
      EXPECT_NE(parsed.error().message().find(c.error), std::string::npos)
          << c.text << " -> " << parsed.error().message();
    }
  }
}

TEST(Json, ParseKeepsRepeatedMembersWhenAsked) {
  auto parsed = json::parse(R"({"b":1,"a":{"x":1,"x":[2]},"b":3})", json::Repeated::keep);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(json::dump(*parsed), R"({"b":1,"a":{"x":1,"x":[2]},"b":3})");
  // Members of the same name keep their relative order when sorted, so "b":1 stays ahead of "b":3;
  // otherwise sorting would change which of them comes last.
  EXPECT_EQ(json::dump(json::sorted(*parsed)), R"({"a":{"x":1,"x":[2]},"b":1,"b":3})");
  // Keeping repeated members relaxes nothing else: trailing text is still refused.
  EXPECT_FALSE(json::parse(R"({"b":1,"b":2} x)", json::Repeated::keep));
}

TEST(Json, ParseRefusesNestingDeeperThanTheBound) {
  // Wraps the number 1 in the given count of arrays or objects; a depth of 2 with objects gives
  // {"a":{"a":1}}.
  const auto nested = [](std::size_t depth, bool objects) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
  };
  for (bool objects : {false, true}) {
    for (auto repeated : {json::Repeated::refuse, json::Repeated::keep}) {
      auto deepest = json::parse(nested(json::kMaxDepth, objects), repeated);
      ASSERT_TRUE(deepest) << deepest.error().message();
      // Whatever the reader lets through, sorted and dump must handle too, so the deepest accepted
      // value goes through both.
      EXPECT_EQ(json::dump(json::sorted(*deepest)), nested(json::kMaxDepth, objects));
      // One level too many tests the exact bound; 19,000 levels test that far deeper input also
      // ends in an error result.
      for (std::size_t depth : {json::kMaxDepth + 1, std::size_t{19'000}}) {
        auto deeper = json::parse(nested(depth, objects), repeated);
        ASSERT_FALSE(deeper) << depth;
        // The 512 is written out here, so a change to kMaxDepth needs this text changed with it.
        EXPECT_EQ(deeper.error().message(), "invalid JSON: nested deeper than 512 levels");
      }
    }
  }
}

TEST(Json, IsJsonAnswersAsTheReaderWithoutReading) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    bool json;
  } cases[] = {
      {R"({"a":[1,-0,1.5e+3,1e-400,true,false,null,"x"],"a":{}})", true},
      {" \t\r\n[ ] \n", true},
      {"\xEF\xBB\xBF{}", true},  // a byte order mark first is skipped
      {" \xEF\xBB\xBF{}", false},
      {"123456789012345678901234567890", true},  // too large for 64 bits, read as a double
      {std::string(400, '9'), false},            // too large for a double
      {"1e400", false},
      {"-1e400", false},
      {R"("\ud83d\ude00\u00e9\/\b\f\n\r\t\"\\")", true},
      {R"("\ud800")", false},
      {R"("\udc00")", false},
      {R"("\ud800\u0041")", false},
      {R"("\u00")", false},
      {R"("\x")", false},
      {"\"\x7F\xC3\xA9\xF0\x9F\x98\x80\"", true},
      {"\"\x1F\"", false},
      {"\"\xED\xA0\x80\"", false},  // a surrogate written as UTF-8
      {"\"\xC0\xAF\"", false},      // an overlong form
      {"{}\0"s, false},
      {"[1,]", false},
      {"01", false},
      {"1 2", false},
      {"\f1", false},
      {"tru", false},
      {"[]]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::is_json(c.text), c.json) << c.text;
    // The first case repeats the member "a", which is_json accepts, so the reader agrees with it
    // only when told to keep repeated members.
    EXPECT_EQ(json::parse(c.text, json::Repeated::keep).has_value(), c.json) << c.text;
  }
  // The innermost pair is an empty array, so this is exactly kMaxDepth levels. One more pair is
  // refused by default and accepted once the caller raises the limit by one.
  const std::string deepest = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::is_json(deepest));
  EXPECT_FALSE(json::is_json("[" + deepest + "]"));
  EXPECT_TRUE(json::is_json("[" + deepest + "]", json::kMaxDepth + 1));
}

TEST(Json, ReadersSkipUnknownMembersAndCheckTypes) {
  auto v = json::parse(R"({"seq":7,"extra":{"deep":[1]},"name":"x","ratio":1,"neg":-1,"f":1.5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*json::required<std::int64_t>(*v, "seq"), 7);
  EXPECT_EQ(*json::required<std::string>(*v, "name"), "x");
  // An integer in the text may be read as a double, but line "f" below shows the reverse is
  // refused: 1.5 is not cut down to 1.
  EXPECT_EQ(*json::required<double>(*v, "ratio"), 1.0);
  // Two layers: the result succeeded, and the optional inside it is empty. With member, absence is
  // an answer and not an error; required turns it into one.
  EXPECT_FALSE(json::member<std::string>(*v, "absent")->has_value());
  // A negative number is an error for an unsigned type and does not wrap around.
  EXPECT_FALSE(json::member<std::uint64_t>(*v, "neg"));
  EXPECT_FALSE(json::member<std::int64_t>(*v, "f"));

  auto wrong = json::required<std::int64_t>(*v, "name");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "member \"name\": expected an integer, found a string");
  auto missing = json::required<bool>(*v, "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "member \"absent\" is missing");
  // Asking a value that is not an object is an error, unlike asking an object for a member it
  // lacks.
  EXPECT_FALSE(json::member<bool>(json::Value::array(), "x"));
}

TEST(Json, StrictEqualityTellsNumberFormsApart) {
  // The result is dereferenced unchecked, so every text in the table has to parse.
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
  // Each text has 14 bytes, a word of eight and a tail of six: places 0, 3 and 7 lie in the word,
  // 8 and 12 in the tail. Bytes from 0x80 up are invalid UTF-8 when alone, so replacement is
  // covered as well.
  for (int byte = 0; byte < 256; ++byte)
    for (std::size_t at : {0, 3, 7, 8, 12})
      texts.push_back(std::string(at, 'x') + static_cast<char>(byte) + std::string(13 - at, 'y'));
  texts.push_back("caf\xC3\xA9 \xF0\x9F\x98\x80");
  texts.push_back("bad \xFF\xC3 bytes");
  for (const auto& text : texts) {
    // Starting from a non-empty string shows that the text is appended and what was there is kept.
    std::string out = "[";
    json::append_string(out, text);
    EXPECT_EQ(out, "[" + json::dump(json::Value(text))) << text;
  }
  // A view with no storage at all.
  std::string out = "[";
  json::append_string(out, std::string_view());
  EXPECT_EQ(out, "[\"\"");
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
    // The 2 is the fewest items an array may have and the three names set the most, so one item
    // and four items are refused. An object passes through as it is, even without "model" and with
    // members that are not named.
    auto members = json::record_members(*json::parse(c.text), names, 2);
    if (c.members) {
      ASSERT_TRUE(members) << c.text;
      EXPECT_EQ(json::dump(*members), c.members);
    } else {
      EXPECT_FALSE(members) << c.text;
    }
  }
}
