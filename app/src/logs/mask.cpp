#include "kestrova_app/logs/mask.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kestrova_app/diag/text.hpp"
#include "kestrova_core/utf8.hpp"

namespace kestrova_app::logs {
namespace json = kestrova_core::json;
namespace {

constexpr std::array<std::string_view, 14> kSensitiveWords = {
    "password", "token",  "secret", "code",  "key",    "authorization", "ticket",
    "refresh",  "access", "email",  "name",  "phone",  "cookie",        "captcha"};

constexpr std::array<std::string_view, 5> kKeyWords = {"code", "token", "bearer", "secret",
                                                        "password"};
constexpr auto kKeyWordSize = [](std::string_view word) { return word.size(); };
constexpr std::size_t kShortestKeyWord = std::ranges::min(kKeyWords, {}, kKeyWordSize).size();
constexpr std::size_t kLongestKeyWord = std::ranges::max(kKeyWords, {}, kKeyWordSize).size();

// The quoted replacement of a value found after a quoted sensitive key.
constexpr std::string_view kQuotedMask = "\"***\"";
constexpr std::string_view kEscapedQuotedMask = "\\\"***\\\"";

// What the scan of free text needs to know about a byte.
enum ByteClass : std::uint8_t {
  kSeparator = 1,     // ends a token: space, tab, line feed, carriage return, vertical tab, form feed
  kKeySeparator = 2,  // joins a key to its value: ":" or "="
  kAt = 4,            // "@"
  kEscaped = 8,       // written otherwise inside a JSON string: controls, quote, backslash, DEL, non-ASCII
  kQuote = 16,        // '"', which may open a quoted key
};

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned c = 0; c < 0x20; ++c) table[c] = kEscaped;
  for (unsigned c = 0x7F; c < 0x100; ++c) table[c] = kEscaped;
  for (unsigned char c : {'"', '\\'}) table[c] = kEscaped;
  table['"'] |= kQuote;
  for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) table[c] |= kSeparator;
  table[':'] = table['='] = kKeySeparator;
  table['@'] = kAt;
  return table;
}();

std::uint8_t class_of(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

// Where the next byte with a class is, from `at` on: below "!" (the space and the controls),
// DEL and above, or one of " \\ : = @. With SSE2, sixteen bytes at a time.
std::size_t next_classed(std::string_view text, std::size_t at) {
#if defined(__SSE2__)
  // As signed bytes, those from 0x80 up are below "!" too.
  const __m128i below = _mm_set1_epi8('!');
  for (; at + sizeof(__m128i) <= text.size(); at += sizeof(__m128i)) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    __m128i classed = _mm_or_si128(_mm_cmplt_epi8(bytes, below), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)));
    for (char c : {'"', '\\', ':', '=', '@'}) classed = _mm_or_si128(classed, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)));
    if (const int found = _mm_movemask_epi8(classed)) return at + static_cast<std::size_t>(std::countr_zero(unsigned(found)));
  }
#endif
  while (at < text.size() && class_of(text[at]) == 0) ++at;
  return at;
}

bool is_separator(char c) { return (class_of(c) & kSeparator) != 0; }

bool is_key_separator(char c) { return c == ':' || c == '='; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c; }

std::string_view without_trailing_separators(std::string_view token) {
  while (!token.empty() && is_key_separator(token.back())) token.remove_suffix(1);
  return token;
}

bool equals_ascii_lower(std::string_view token, std::string_view lower_word) {
  if (token.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < token.size(); ++i)
    if (ascii_lower(token[i]) != lower_word[i]) return false;
  return true;
}

// A key word written alone or with its separators: "token", "Password:", "token=".
bool is_key_word(std::string_view token) {
  // Every word of free text is asked: most are told by their length alone.
  if (token.size() < kShortestKeyWord) return false;
  token = without_trailing_separators(token);
  if (token.size() < kShortestKeyWord || token.size() > kLongestKeyWord) return false;
  for (std::string_view word : kKeyWords)
    if (equals_ascii_lower(token, word)) return true;
  return false;
}

// The scheme of HTTP Basic authorisation, whose credentials follow it.
bool is_basic(std::string_view token) { return equals_ascii_lower(token, "basic"); }

// One token of free text (a run without separators), as the scan found it.
struct Token {
  std::size_t begin = 0;  // where it starts in the text
  std::string_view text;
  std::size_t key_end = 0;  // its first ":" or "=", or its size when it has none
  bool has_at = false;
};

Token token_at(std::size_t begin, std::string_view text) {
  Token token{begin, text, text.size(), false};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_key_separator(text[i]) && token.key_end == text.size()) token.key_end = i;
    if (text[i] == '@') token.has_at = true;
  }
  return token;
}

// What one token tells the next.
struct TokenState {
  bool mask_next = false;    // a key word (or a scheme after an authorisation key) came before
  bool after_header = false;  // the previous token was a sensitive key and its separator alone
};

// Decides one token and sets the state for the next from this one's own text.
bool mask_tokens(const Token& token, TokenState& state) {
  const std::string_view text = token.text;
  // A separator standing alone between a key word and its value ("password = hunter2") is
  // kept, and the value after it still goes.
  if (state.mask_next && without_trailing_separators(text).empty()) {
    state.after_header = false;
    return false;
  }
  bool mask = state.mask_next || text.starts_with("eyJ") || token.has_at;

  const bool sensitive_key = token.key_end < text.size() && is_sensitive(text.substr(0, token.key_end));
  std::string_view value;
  if (sensitive_key) {
    value = text.substr(token.key_end);
    while (!value.empty() && is_key_separator(value.front())) value.remove_prefix(1);
  }
  if (!mask) mask = sensitive_key && token.key_end + 1 < text.size();

  // A scheme joined to its key ("Authorization:Basic") or after it ("Authorization: Basic")
  // hides the credentials that follow, as a key word does.
  const bool scheme = (state.after_header && is_basic(text)) ||
                      (sensitive_key && (is_basic(value) || is_key_word(value)));
  state.mask_next = is_key_word(text) || scheme;
  state.after_header = sensitive_key && value.empty();
  return mask;
}

// Masked text as it is, appended to a string.
struct TextWriter {
  std::string& out;

  std::size_t mark() const { return out.size(); }
  void rewind(std::size_t to) { out.resize(to); }
  void text(std::string_view piece, bool) { out.append(piece); }
  void mask(bool quoted) { out.append(quoted ? kQuotedMask : kMask); }
};

// Masked text as the inside of a JSON string, escaped as the JSON writer does, written at a
// place with room for it.
struct JsonWriter {
  char* at;

  char* mark() const { return at; }
  void rewind(char* to) { at = to; }
  // `plain` promises that the piece holds nothing JSON writes otherwise.
  void text(std::string_view piece, bool plain) {
    if (plain) return copy(piece);
    std::string escaped;
    json::append_escaped(escaped, piece);
    copy(escaped);
  }
  void mask(bool quoted) { copy(quoted ? kEscapedQuotedMask : kMask); }

 private:
  void copy(std::string_view piece) {
    if (piece.empty()) return;
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
};

// The words of a text, in one pass: each word is scanned once, decided, and either replaced or
// left in the run of text that is copied (and escaped) as a whole. With `stop_at_quote`, a
// quote, which may open a quoted key, ends the pass at once and it answers false, the writer
// holding part of the text.
template <class Writer>
bool mask_words(std::string_view text, Writer& writer, bool stop_at_quote) {
  TokenState state;
  std::size_t copied = 0;  // text before this is written
  bool plain = true;       // whether the text from `copied` to the current token needs no escapes
  std::size_t at = 0;
  while (at < text.size()) {
    std::uint8_t classes = class_of(text[at]);
    if (classes & kSeparator) {
      plain = plain && !(classes & kEscaped);
      ++at;
      continue;
    }
    const std::size_t begin = at;
    std::size_t key_end = std::string_view::npos;
    std::uint8_t seen = 0;
    for (; (at = next_classed(text, at)) < text.size(); ++at) {
      classes = class_of(text[at]);
      if (classes & kSeparator) break;
      if ((classes & kKeySeparator) && key_end == std::string_view::npos) key_end = at - begin;
      seen |= classes;
    }
    if (stop_at_quote && (seen & kQuote)) return false;
    const std::string_view word = text.substr(begin, at - begin);
    const Token token{begin, word, key_end == std::string_view::npos ? word.size() : key_end, (seen & kAt) != 0};
    if (mask_tokens(token, state)) {
      writer.text(text.substr(copied, begin - copied), plain);
      writer.mask(false);
      copied = at;
      plain = true;
    } else {
      plain = plain && !(seen & kEscaped);
    }
  }
  writer.text(text.substr(copied), plain);
  return true;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The backslashes right before `at`.
std::size_t backslashes_before(std::string_view text, std::size_t at, std::size_t from = 0) {
  std::size_t run = 0;
  while (at - run > from && text[at - run - 1] == '\\') ++run;
  return run;
}

// How deeply a quote preceded by `run` backslashes is quoted: 0 for a quote of JSON text, 1
// for one of JSON written inside a JSON text (\"), 2 for JSON quoted twice (\\\"), and so on.
// Each level doubles the backslashes before and adds one, so the level is the number of
// trailing one bits of the run.
unsigned quote_level(std::size_t run) { return static_cast<unsigned>(std::countr_one(run)); }

// Where a quote of `level` is, from `at` on, just past it; the end of the text when there is
// none. Quotes of other levels lie inside (an escaped quote of the text) or are written around it.
std::size_t past_quote(std::string_view text, std::size_t at, unsigned level) {
  for (std::size_t quote = text.find('"', at); quote != std::string_view::npos; quote = text.find('"', quote + 1))
    if (quote_level(backslashes_before(text, quote, at)) == level) return quote + 1;
  return text.size();
}

bool ends_value(char c) { return c == ',' || c == '}' || c == ']'; }

// Whether a bare word at `at` is the literal null: "null" and then the end of the text, white
// space or what ends a value.
bool is_null_at(std::string_view text, std::size_t at) {
  if (!text.substr(at).starts_with("null")) return false;
  return at + 4 == text.size() || is_separator(text[at + 4]) || ends_value(text[at + 4]);
}

// A quoted text that starts at `at`: its opening backslashes and quote, and the quote's level.
struct Opening {
  std::size_t size = 0;  // 0 when no quoted text starts there
  unsigned level = 0;
};

Opening opening_at(std::string_view text, std::size_t at) {
  std::size_t run = 0;
  while (at + run < text.size() && text[at + run] == '\\') ++run;
  if (at + run == text.size() || text[at + run] != '"') return {};
  return {run + 1, quote_level(run)};
}

// The end of the JSON value that starts at `at` (not white space): a quoted text at any level
// of quoting (`"…"`, `\"…\"` inside another quoted text, `\\\"…\\\"` inside one quoted twice),
// an object or array up to its matching bracket (the quoted texts inside skipped at their own
// level), or a bare word up to the next delimiter; whatever is cut short runs to the end of
// the text. A bare word counts only when JSON would have it there: a number, true or false, or
// a word that ends the text or its object. Otherwise it is prose (`member "name": expected a
// text`) and `at` is returned.
std::size_t end_of_value(std::string_view text, std::size_t at) {
  if (const Opening quote = opening_at(text, at); quote.size > 0) return past_quote(text, at + quote.size, quote.level);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = past_quote(text, i + 1, quote_level(backslashes_before(text, i, at))) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  std::size_t end = at;
  while (end < text.size() && !is_separator(text[end]) && !ends_value(text[end])) ++end;
  const std::string_view word = text.substr(at, end - at);
  const bool literal = word == "true" || word == "false" || text[at] == '-' || (text[at] >= '0' && text[at] <= '9');
  return literal || end == text.size() || ends_value(text[end]) ? end : at;
}

// The key as the sensitive-word test reads it once its JSON escapes are undone: \" \\ \/ \b
// \f \n \r \t and \uXXXX stand for what they mean, where every character beyond ASCII, which
// no sensitive word holds, reads as one byte that is no letter. An escape that means nothing
// is kept as it is.
std::string unescaped(std::string_view text) {
  static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
  static constexpr char kBeyondAscii = '\x80';
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\' || at + 1 == text.size()) {
      out += text[at];
    } else if (const std::size_t simple = kFrom.find(text[at + 1]); simple != std::string_view::npos) {
      out += kTo[simple];
      ++at;
    } else if (unsigned unit = 0; text[at + 1] == 'u' && at + 6 <= text.size() &&
                                  std::from_chars(text.data() + at + 2, text.data() + at + 6, unit, 16).ptr ==
                                      text.data() + at + 6) {
      out += unit < 0x80 ? char(unit) : kBeyondAscii;
      at += 5;
    } else {
      out += text[at];
    }
  }
  return out;
}

// Whether the key between two quotes of `level` is sensitive once read as what it stands for:
// its JSON escapes undone once for each level of quoting (`pass\u0077ord`, `\"pass\\u0077ord\"`).
bool is_sensitive_quoted_key(std::string_view key, unsigned level) {
  if (key.find('\\') == std::string_view::npos) return is_sensitive(key);
  std::string read(key);
  for (unsigned pass = 0; pass <= level && read.find('\\') != std::string::npos; ++pass) read = unescaped(read);
  return is_sensitive(read);
}

// A stretch of the text that is replaced: the value of a quoted key, or a masked token.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// The value of every quoted sensitive key followed by a colon (`"password": "x"`, JSON in a
// message or a body cut short, or JSON quoted inside JSON as `\"password\":`), as `mask_json`
// would replace it. Linear: each stretch between two quotes is looked at once.
std::vector<Span> quoted_values(std::string_view text) {
  std::vector<Span> values;
  std::size_t done = 0;  // text before this is never looked at again
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    if (colon < done) continue;
    std::size_t close = colon;
    while (close > done && is_json_space(text[close - 1])) --close;
    if (close == done || text[close - 1] != '"') continue;
    --close;
    // The key ends before the backslashes that escape its closing quote; any before those
    // are its own (`"a\\"` names a\).
    const unsigned level = quote_level(backslashes_before(text, close, done));
    std::size_t open = close;
    while (open > done && text[open - 1] != '"') --open;
    if (open == done) continue;
    --open;
    const std::size_t key_end = std::max(open + 1, close - ((std::size_t{1} << level) - 1));
    if (!is_sensitive_quoted_key(text.substr(open + 1, key_end - open - 1), level)) continue;
    std::size_t value = colon + 1;
    while (value < text.size() && is_json_space(text[value])) ++value;
    if (value == text.size() || is_null_at(text, value)) continue;
    const std::size_t end = end_of_value(text, value);
    if (end == value) continue;
    values.push_back({value, end});
    done = end;
    colon = end - 1;
  }
  return values;
}

// Text with quoted keys. The tokens are decided on the text as it is, and the quoted values
// only add to what they hide: a token that the rules mask is masked whole even where a quoted
// value lies inside it. The tokens are also decided as they read once the values are
// replaced (a token around a value, with "***" in its place), so that this adds no less than
// it did when it rewrote the values before looking at the tokens. The union of all that is
// masked is written, each stretch of it once: as "***" in quotes where it is exactly a quoted
// value, as *** otherwise.
template <class Writer>
void mask_with_values(std::string_view text, const std::vector<Span>& values, Writer& writer) {
  std::vector<Token> tokens;
  for (std::size_t at = 0; at < text.size();) {
    if (is_separator(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !is_separator(text[end])) ++end;
    tokens.push_back(token_at(at, text.substr(at, end - at)));
    at = end;
  }

  std::vector<Span> masked(values);
  TokenState as_written;   // the tokens as they are
  TokenState as_replaced;  // the tokens once the values are replaced
  std::string replaced;    // a token around values, with "***" in their place
  std::size_t next_value = 0;
  for (std::size_t t = 0; t < tokens.size();) {
    const std::size_t begin = tokens[t].begin;
    std::size_t end = begin + tokens[t].text.size();
    while (next_value < values.size() && values[next_value].end <= begin) ++next_value;
    if (next_value == values.size() || values[next_value].begin >= end) {
      // Outside every value the token reads the same both ways.
      const bool a = mask_tokens(tokens[t], as_written);
      const bool b = mask_tokens(tokens[t], as_replaced);
      if (a || b) masked.push_back({begin, end});
      ++t;
      continue;
    }
    // The tokens that values join into one once replaced: the separators between them lie
    // inside values.
    std::size_t last = t;
    std::size_t reach = end;
    std::size_t v = next_value;
    for (;;) {
      while (v < values.size() && values[v].begin < reach) reach = std::max(reach, values[v++].end);
      if (last + 1 < tokens.size() && tokens[last + 1].begin < reach) {
        ++last;
        reach = std::max(reach, tokens[last].begin + tokens[last].text.size());
        continue;
      }
      break;
    }
    for (std::size_t i = t; i <= last; ++i)
      if (mask_tokens(tokens[i], as_written)) masked.push_back({tokens[i].begin, tokens[i].begin + tokens[i].text.size()});
    replaced.clear();
    std::size_t from = begin;
    for (std::size_t i = next_value; i < v; ++i) {
      replaced.append(text.substr(from, values[i].begin - from)).append(kQuotedMask);
      from = values[i].end;
    }
    end = std::max(reach, from);
    replaced.append(text.substr(from, end - from));
    if (mask_tokens(token_at(begin, replaced), as_replaced)) masked.push_back({begin, end});
    next_value = v;
    t = last + 1;
  }

  std::sort(masked.begin(), masked.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::size_t copied = 0;
  for (std::size_t i = 0; i < masked.size();) {
    Span stretch = masked[i++];
    while (i < masked.size() && masked[i].begin < stretch.end) stretch.end = std::max(stretch.end, masked[i++].end);
    const bool quoted = std::binary_search(values.begin(), values.end(), stretch, [](const Span& a, const Span& b) {
      return a.begin < b.begin || (a.begin == b.begin && a.end < b.end);
    });
    writer.text(text.substr(copied, stretch.begin - copied), false);
    writer.mask(quoted);
    copied = stretch.end;
  }
  writer.text(text.substr(copied), false);
}

template <class Writer>
void mask_into(std::string_view text, Writer& writer) {
  // Most texts hold no quote at all, and are done in one pass.
  const auto mark = writer.mark();
  if (mask_words(text, writer, true)) return;
  writer.rewind(mark);
  if (const auto values = quoted_values(text); !values.empty()) return mask_with_values(text, values, writer);
  mask_words(text, writer, false);
}

// Whether `key` from `at` on begins with `word` (lower case) in any ASCII case.
bool word_at(std::string_view key, std::size_t at, std::string_view word) {
  if (key.size() - at < word.size()) return false;
  for (std::size_t i = 1; i < word.size(); ++i)
    if (ascii_lower(key[at + i]) != word[i]) return false;
  return true;
}

}  // namespace

bool is_sensitive(std::string_view key) {
  for (std::size_t at = 0; at < key.size(); ++at) {
    const char first = ascii_lower(key[at]);
    for (std::string_view word : kSensitiveWords)
      if (word.front() == first && word_at(key, at, word)) return true;
  }
  return false;
}

std::string mask_header(std::string_view name, std::string_view value) {
  return is_sensitive(name) ? std::string(kMask) : std::string(value);
}

std::string mask_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  TextWriter writer{out};
  mask_into(text, writer);
  return out;
}

char* write_masked_json(char* out, std::string_view text) {
  JsonWriter writer{out};
  mask_into(text, writer);
  return writer.at;
}

void mask_json(json::Value& value) {
  if (value.is_array()) {
    for (auto& item : value) mask_json(item);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (is_sensitive(key) && !member.is_null()) {
        member = kMask;
      } else {
        mask_json(member);
      }
    }
  }
}

std::pair<std::string_view, kestrova_core::log::Field::Value> mask_entry(
    std::string_view name, const kestrova_core::log::Field::Value& value) {
  if (const auto text = kestrova_core::log::text_of(value)) return {name, mask_text(*text)};
  return {name, value};
}

std::string mask_body(std::string_view body) {
  std::string text;
  // Every body that is JSON is masked as JSON, whatever members it repeats.
  if (auto parsed = json::parse(body, json::Repeated::keep)) {
    mask_json(*parsed);
    text = json::dump(json::sorted(*parsed));
  } else {
    text = mask_text(kestrova_core::replace_invalid_utf8(body));
  }
  if (diag::count_chars(text) <= kBodyLimitChars) return text;
  return fmt::format("{}\u2026[{} bytes]", diag::truncate_chars(text, kBodyLimitChars), body.size());
}

}  // namespace kestrova_app::logs
