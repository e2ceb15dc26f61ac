/*
 * Tests the stages that remove private details from report text, first one by one and then joined
 * in clean_frame, and after them the parser that turns backtrace text into JSON frames. The home
 * folder and user name come from the environment, so tests that depend on them set HOME and USER
 * first. Parsed frames run from the outermost to the innermost, the reverse of the text.
 */
#include "kestrova_app/diag/frames.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace diag = kestrova_app::diag;
namespace json = kestrova_core::json;
using kestrova_test::ScopedEnv;

namespace {

struct Case {
  std::string text;
  std::string expected;
};

void check(std::string (*stage)(std::string_view), const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(stage(c.text), c.expected) << c.text;
}

}  // namespace

TEST(CleanFrame, LongTokensAndSchemeValues) {
  // A run is masked from 32 characters on, and = + - _ count towards it while a dot or a non-ASCII
  // letter ends it. The literal has 33 characters, hence the substr. After Bearer or Basic and
  // exactly one space, 8 characters are enough; in abc.defghijkl the dot ends the value after
  // three.
  const std::string t31(31, 'a'), t32 = "abc=def+ghi-jkl_mnoABCDEFGH012345";
  check(diag::mask_long_tokens,
        {
            {t31, t31},
            {t32.substr(0, 32), "***"},
            {"id " + std::string(40, '7') + ".txt", "id ***.txt"},
            {"Bearer abcdefgh", "Bearer ***"},
            {"bearer abcdefg", "bearer abcdefg"},
            {"Basic abcdefgh rest12345", "Basic *** rest12345"},
            {"Bearer: abcdefgh", "Bearer: abcdefgh"},
            {"Bearer  abcdefgh", "Bearer  abcdefgh"},
            {"Bearer abc.defghijkl", "Bearer abc.defghijkl"},
            {"\xC3\xA9" + std::string(32, 'x') + "\xC3\xA9", "\xC3\xA9***\xC3\xA9"},
            {"", ""},
        });
}

TEST(CleanFrame, EmailAddresses) {
  // The domain needs a dot inside it, and dots at its end stay in the text. Non-ASCII letters
  // belong to the address. One literal is split after \xB1 because a hex escape would take in the
  // following a as another digit.
  check(diag::mask_emails,
        {
            {"mail jane.doe@example.com.", "mail <email>."},
            {"x@y.z...", "<email>..."},
            {"a @ b", "a @ b"},
            {"me@localhost", "me@localhost"},
            {"@example.com", "@example.com"},
            {"a@.example.com", "a@.example.com"},
            {"\xC3\xB1" "and\xC3\xBA@correo.es", "<email>"},
            // An address already replaced is never reached into again.
            {"foo@example.com@bar.org", "<email>@bar.org"},
            {"a@b.c@d.e", "<email>@d.e"},
            {"x@y.zz@", "<email>@"},
        });
}

TEST(CleanFrame, HomeFolderAndUserName) {
  {
    ScopedEnv home("HOME", "/home/ann");
    ScopedEnv user("USER", "ann");
    check(diag::replace_home, {{"open /home/ann/x and /home/ann", "open ~/x and ~"}, {"/home/bob", "/home/bob"}});
    check(diag::replace_user, {{"joanna ann", "jo<user>a <user>"}});
  }
  {
    // A home of / must be ignored, or every slash in a path would turn into ~. The two-letter user
    // name is skipped too, while the three letters of ann above are replaced even inside joanna.
    ScopedEnv home("HOME", "/");
    ScopedEnv user("USER", "al");
    check(diag::replace_home, {{"/x/y", "/x/y"}});
    check(diag::replace_user, {{"al and alice", "al and alice"}});
  }
  ScopedEnv home("HOME", std::nullopt);
  // The byte 0xFF never occurs in valid UTF-8, and a user name containing it is not searched for.
  ScopedEnv user("USER", "an\xFF");
  check(diag::replace_home, {{"/x", "/x"}});
  check(diag::replace_user, {{"an\xFF", "an\xFF"}});
}

TEST(CleanFrame, QuotedText) {
  // A quote pairs with the next closing quote of its own kind, with no nesting, and other kinds in
  // between are swallowed. In don't and won't the two apostrophes form such a pair. An empty pair
  // stays, so of three double quotes in a row the third is the one that opens.
  check(diag::redact_quotes,
        {
            {"missing field \"name\" here", "missing field <redacted> here"},
            {"don't and won't", "don<redacted>t"},
            {"it's", "it's"},
            {"empty \"\" pair", "empty \"\" pair"},
            {"\xE2\x80\x98x\xE2\x80\x99 and \xE2\x80\x9Cy z\xE2\x80\x9D", "<redacted> and <redacted>"},
            {"open \xE2\x80\x9C only", "open \xE2\x80\x9C only"},
            // Quotes of several kinds, with and without partners, one inside another.
            {"\xE2\x80\x98" "a \"b\" \xE2\x80\x98" "c\xE2\x80\x99 d", "<redacted> d"},
            {"' \" '\"x", "<redacted>\"x"},
            {"\"\"\"a\"", "\"\"<redacted>"},
            {"'\xE2\x80\x98" "a'\xE2\x80\x99' b'", "<redacted>\xE2\x80\x99<redacted>"},
        });
}

TEST(CleanFrame, SuspiciousWords) {
  // A word goes as a whole if it contains a slash, backslash, = or @. A label such as password: or
  // Token stays and the word after it goes. Runs of white space, wide and non-breaking spaces
  // included, become one space, and none is left at the ends.
  check(diag::redact_words,
        {
            {"open /tmp/x failed", "open <redacted> failed"},
            {"C:\\x y", "<redacted> y"},
            {"set key=value", "set <redacted>"},
            {"to a@b", "to <redacted>"},
            {"got eyJhbGci", "got <redacted>"},
            {"password: hunter2 now", "password: <redacted> now"},
            {"Token abc", "Token <redacted>"},
            {"a\n\tb   c\r\n", "a b c"},
            {"\xE2\x80\x83" "wide\xC2\xA0spaces ", "wide spaces"},
            {"", ""},
        });
}

TEST(CleanFrame, AllStagesTogether) {
  ScopedEnv home("HOME", "/home/ann");
  ScopedEnv user("USER", "ann");
  // Addresses are replaced before suspicious words, or the @ would turn the first one into
  // <redacted> instead of <email>. The home path still holds a slash after shortening, so that
  // word goes entirely. The last text is 32 characters long and survives because its colons break
  // the run.
  const Case cases[] = {
      {"failed for jane@example.com at /home/ann/app: Bearer abcdefghij",
       "failed for <email> at <redacted> Bearer <redacted>"},
      {"user ann said \"hello\"\nand left", "user <user> said <redacted> and left"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"kestrova_app::diag::report_error", "kestrova_app::diag::report_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(diag::clean_frame(c.text), c.expected) << c.text;
}

TEST(ParseBacktrace, FrameHeaders) {
  // The number must fit in 32 unsigned bits, with a plus sign allowed but no minus. The colon must
  // follow the digits directly and be followed by a space.
  const struct {
    const char* line;
    bool header;
  } cases[] = {
      {"0: main", true},          {"  12: f", true},        {"\t7: f", true},  {"+5: f", true},
      {"4294967295: f", true},    {"4294967296: f", false}, {"-1: f", false},  {"12 : f", false},
      {"12:f", false},            {"x: f", false},          {": f", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(diag::is_frame_header(c.line), c.header) << c.line;
}

TEST(ParseBacktrace, KeepsFiftyFramesOutermostFirst) {
  std::string text = "stack backtrace:\n";
  for (int i = 0; i < 70; ++i)
    text += fmt::format("  {:>2}: kestrova_app::step{}\n             at /src/app/step.rs:{}:5\n", i, i, 100 + i);
  const auto frames = diag::parse_backtrace(text);
  ASSERT_EQ(frames.size(), diag::kMaxFrames);
  EXPECT_EQ(json::dump(frames.front()),
            R"({"filename":"step.rs","function":"kestrova_app::step49","in_app":true,"lineno":149})");
  EXPECT_EQ(frames.back()["function"], "kestrova_app::step0");
}

TEST(ParseBacktrace, NamesLocationsAndTheProgramsOwnFrames) {
  const std::string text =
      "   at /ignored/before/any/frame.rs:1:1\n"
      "  12: kestrova_app::diag::report_error::h0123456789abcdef\n"
      "             at /home/x/src/diag.rs:42:17\n"
      "  13: std::rt::lang_start::h0123\n"
      "             at /rustc/library/std/src/rt.rs:x:3\n"
      "  14: kestrova_core::outbox::Outbox::seal\n"
      "             at C:\\src\\outbox.rs:7\n"
      "             at outbox.rs:9:1\n"
      "  15: main\n"
      "             at nowhere\n"
      "note: some frames were left out\n";
  const auto frames = diag::parse_backtrace(text);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(json::dump(frames[0]), R"({"function":"main","in_app":false})");
  EXPECT_EQ(json::dump(frames[1]),
            R"({"filename":"outbox.rs","function":"kestrova_core::outbox::Outbox::seal","in_app":true,"lineno":9})");
  EXPECT_EQ(json::dump(frames[2]), R"({"function":"std::rt::lang_start::h0123","in_app":false})");
  EXPECT_EQ(json::dump(frames[3]),
            R"({"filename":"diag.rs","function":"kestrova_app::diag::report_error","in_app":true,"lineno":42})");
}

TEST(ParseBacktrace, InvalidBytesKeepTheirPlaceWhenLinesAreTrimmed) {
  // An invalid byte reads as one U+FFFD of three bytes; trimming still cuts the line's own bytes.
  const std::string text =
      "  1: kestrova_app::f\xFF\xE3\x80\x80\n"  // ends in U+3000, a wide space
      "     at \xFF.rs:12 \n"
      "\xE2\x80\x83 0: g\xC3\n"
      "     at /src/\xFF.rs:7\xE2\x80\x83\n";
  // The list is the text's order reversed, not sorted by number: frame 0 is written second here
  // and so comes first. If lengths were taken after replacement, each 0xFF would count two bytes
  // too many and the trimming would cut in the wrong place.
  const auto frames = diag::parse_backtrace(text);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["filename"], "\xEF\xBF\xBD.rs");
  EXPECT_EQ(frames[0]["function"], "g\xEF\xBF\xBD");
  EXPECT_EQ(frames[0]["lineno"], 7);
  EXPECT_EQ(frames[1]["filename"], "\xEF\xBF\xBD.rs");
  EXPECT_EQ(frames[1]["function"], "kestrova_app::f\xEF\xBF\xBD");
  EXPECT_EQ(frames[1]["in_app"], true);
  EXPECT_EQ(frames[1]["lineno"], 12);
}

TEST(ParseBacktrace, StacksWithoutNumberedFramesGiveOneFramePerLine) {
  // The final newline leaves an empty third line, which becomes a frame too and, after the
  // reversal, the first one. These frames carry a function alone, with the location left inside
  // its text.
  const auto frames = diag::parse_backtrace("TypeError: x is undefined\n    at render (app.js:10:5)\n");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(json::dump(frames[0]), R"({"function":""})");
  // The j delimiter is needed because the text contains )" and would end a plain raw string there.
  EXPECT_EQ(json::dump(frames[1]), R"j({"function":"at render (app.js:10:5)"})j");
  EXPECT_EQ(json::dump(frames[2]), R"({"function":"TypeError: x is undefined"})");
}
