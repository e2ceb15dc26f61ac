#include "kestrova_app/logs/mask.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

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

// For each byte, the sensitive words whose `n`th letter it is in either case (bit i: word i).
template <std::size_t n>
constexpr std::array<std::uint16_t, 256> kWordsByLetter = [] {
  std::array<std::uint16_t, 256> table{};
  for (std::size_t i = 0; i < kSensitiveWords.size(); ++i) {
    const auto letter = static_cast<unsigned char>(kSensitiveWords[i][n]);
    table[letter] |= std::uint16_t(1u << i);
    table[letter - ('a' - 'A')] |= std::uint16_t(1u << i);
  }
  return table;
}();

constexpr std::array<std::string_view, 5> kKeyWords = {"code", "token", "bearer", "secret",
                                                        "password"};
constexpr auto kKeyWordSize = [](std::string_view word) { return word.size(); };
constexpr std::size_t kShortestKeyWord = std::ranges::min(kKeyWords, {}, kKeyWordSize).size();
constexpr std::size_t kLongestKeyWord = std::ranges::max(kKeyWords, {}, kKeyWordSize).size();

// The quoted replacement of a value found after a quoted sensitive key.
constexpr std::string_view kQuotedMask = "\"***\"";
constexpr std::string_view kEscapedQuotedMask = "\\\"***\\\"";

// Text that masking leaves alone is flushed to a writer with a limit at least this often, so
// that it can stop soon after the limit.
constexpr std::size_t kFlushBytes = 4096;

bool is_separator(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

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

  std::size_t end() const { return begin + text.size(); }
};

// Bytes that JSON writes otherwise inside a string (controls, the quote, the backslash) or
// that must be checked as UTF-8 (all from 0x80 up).
bool needs_escape(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\';
}

#if defined(__SSE2__)
using Block = __m128i;
constexpr std::size_t kBlock = sizeof(Block);

Block load(const char* at) { return _mm_loadu_si128(reinterpret_cast<const Block*>(at)); }
unsigned bits(Block b) { return static_cast<unsigned>(_mm_movemask_epi8(b)); }
Block equal(Block b, char c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(c)); }

// The bytes of a block that `needs_escape` names: as signed bytes, those from 0x80 up are
// below the space too.
unsigned escape_bits(Block b) {
  return bits(_mm_or_si128(_mm_cmplt_epi8(b, _mm_set1_epi8(' ')), _mm_or_si128(equal(b, '"'), equal(b, '\\'))));
}
#endif

// Where the bytes that masking looks for are in a text, one bit a byte, worked out 64 bytes
// (a word) at a time and only as far as asked, a few words ahead: the separators and the bytes
// that matter inside a token (":", "=" and "@") for reading tokens, and the colons and quotes
// that quoted keys are found by, for texts that have quotes.
class Bitmap {
 public:
  enum Kind : std::size_t { kSeparators, kInner, kColons, kQuotes };
  struct Word {
    std::uint64_t first;   // separators, colons
    std::uint64_t second;  // inner, quotes
  };
  static constexpr std::size_t kWord = 64;

  // `tokens` and `keys` hold the words of the two kinds of masks; they are the caller's so that
  // they can be kept from text to text.
  Bitmap(std::string_view text, std::vector<Word>& tokens, std::vector<Word>& keys)
      : text_(text), tokens_(tokens), keys_(keys) {
    tokens_.clear();
    keys_.clear();
  }

  // The bits of the 64 bytes from `at` (bit 0 for the byte at `at`); past the end of the text
  // every byte is a separator and nothing else.
  std::uint64_t from(Kind kind, std::size_t at) {
    std::vector<Word>& words = kind <= kInner ? tokens_ : keys_;
    const std::size_t word = at / kWord;
    if (word + 1 >= words.size()) add_words(kind <= kInner, word + 1);
    const auto shift = static_cast<unsigned>(at % kWord);
    const auto take = [&](const Word& w) { return kind == kSeparators || kind == kColons ? w.first : w.second; };
    // Two shifts, so that a shift of 0 takes nothing from the next word.
    return take(words[word]) >> shift | (take(words[word + 1]) << 1) << (kWord - 1 - shift);
  }

  // The bits of the word that holds the bytes from `word` × 64.
  std::uint64_t word(Kind kind, std::size_t word) {
    std::vector<Word>& words = kind <= kInner ? tokens_ : keys_;
    if (word >= words.size()) add_words(kind <= kInner, word);
    return kind == kSeparators || kind == kColons ? words[word].first : words[word].second;
  }

 private:
  // Works out the words of one kind of masks up to `last` and a few more.
  void add_words(bool tokens, std::size_t last) {
    constexpr std::size_t kAhead = 4;
    std::vector<Word>& words = tokens ? tokens_ : keys_;
    for (std::size_t word = words.size(); word < last + kAhead; ++word)
      words.push_back(tokens ? masks_at<true>(word * kWord) : masks_at<false>(word * kWord));
  }

  template <bool tokens>
  Word masks_at(std::size_t at) const {
    if (at >= text_.size()) return {tokens ? ~std::uint64_t{0} : 0, 0};
    char padded[kWord];
    const char* bytes = text_.data() + at;
    if (text_.size() - at < kWord) {
      std::memset(padded, ' ', kWord);
      std::memcpy(padded, bytes, text_.size() - at);
      bytes = padded;
    }
    Word masks{0, 0};
#if defined(__SSE2__)
    for (std::size_t i = 0; i < kWord; i += kBlock) {
      const Block b = load(bytes + i);
      if constexpr (tokens) {
        const Block controls =
            _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8('\t' - 1)), _mm_cmplt_epi8(b, _mm_set1_epi8('\r' + 1)));
        masks.first |= std::uint64_t(bits(_mm_or_si128(equal(b, ' '), controls))) << i;
        masks.second |= std::uint64_t(bits(_mm_or_si128(_mm_or_si128(equal(b, ':'), equal(b, '=')), equal(b, '@')))) << i;
      } else {
        masks.first |= std::uint64_t(bits(equal(b, ':'))) << i;
        masks.second |= std::uint64_t(bits(equal(b, '"'))) << i;
      }
    }
#else
    for (std::size_t i = 0; i < kWord; ++i) {
      const char c = bytes[i];
      masks.first |= std::uint64_t(tokens ? is_separator(c) : c == ':') << i;
      masks.second |= std::uint64_t(tokens ? is_key_separator(c) || c == '@' : c == '"') << i;
    }
#endif
    return masks;
  }

  std::string_view text_;
  std::vector<Word>& tokens_;
  std::vector<Word>& keys_;
};

// The bytes a word must begin with to be a key word (in either case) or a signed web token.
constexpr std::array<bool, 256> kMayMatter = [] {
  std::array<bool, 256> table{};
  for (std::string_view word : kKeyWords) {
    table[static_cast<unsigned char>(word.front())] = true;
    table[static_cast<unsigned char>(word.front() - ('a' - 'A'))] = true;
  }
  table['e'] = true;
  return table;
}();

// The tokens of a text, found and read through its bitmap without looking at each byte.
class Scan {
 public:
  Scan(std::string_view text, Bitmap& bitmap) : text_(text), bitmap_(bitmap) {}

  // Where the first token at or after `at` begins; the end of the text when there is none.
  std::size_t next_token(std::size_t at) {
    for (; at < text_.size(); at += Bitmap::kWord)
      if (const std::uint64_t words = ~bitmap_.from(Bitmap::kSeparators, at))
        return at + static_cast<std::size_t>(std::countr_zero(words));
    return text_.size();
  }

  // The token that begins at `at`.
  Token token(std::size_t at) {
    std::size_t key_end = std::string_view::npos;
    bool has_at = false;
    for (std::size_t from = at;; from += Bitmap::kWord) {
      const std::uint64_t separators = bitmap_.from(Bitmap::kSeparators, from);
      const std::uint64_t inside = separators ? (separators & -separators) - 1 : ~std::uint64_t{0};
      for (std::uint64_t inner = bitmap_.from(Bitmap::kInner, from) & inside; inner != 0; inner &= inner - 1) {
        const std::size_t place = from + static_cast<std::size_t>(std::countr_zero(inner));
        if (text_[place] == '@') has_at = true;
        else if (key_end == std::string_view::npos) key_end = place - at;
      }
      if (separators) {
        const std::size_t end = std::min(text_.size(), from + static_cast<std::size_t>(std::countr_zero(separators)));
        return {at, text_.substr(at, end - at), key_end == std::string_view::npos ? end - at : key_end, has_at};
      }
    }
  }

  // Steps over ordinary words from the token at `at` on, as long as they end by `limit`: words
  // without ":", "=" or "@" that are neither a key word nor begin with "eyJ". None of them is
  // masked or changes what the next token reads as, after a token that asked nothing of it.
  // Returns where the first other token begins.
  std::size_t skip_words(std::size_t at, std::size_t limit) {
    // Bit n: a word of n bytes without separators of its own may be a key word.
    constexpr std::uint64_t kKeyWordLengths = [] {
      std::uint64_t lengths = 0;
      for (std::string_view word : kKeyWords) lengths |= std::uint64_t{1} << word.size();
      return lengths;
    }();
    const char* const text = text_.data();
    while (at < limit) {
      // The words within the 64 bytes from `at`, one after the other.
      const std::uint64_t separators = bitmap_.from(Bitmap::kSeparators, at);
      const std::uint64_t inner = bitmap_.from(Bitmap::kInner, at);
      const std::size_t room = limit - at;
      std::size_t word = 0;  // where the word begins, from `at`
      for (;;) {
        const std::uint64_t ahead = separators >> word;
        if (!ahead) break;  // the word runs past these bytes
        const auto length = static_cast<unsigned>(std::countr_zero(ahead));
        const char first = text[at + word];
        if (word + length > room || (inner >> word) & ((std::uint64_t{1} << length) - 1) ||
            (kMayMatter[static_cast<unsigned char>(first)] &&
             (first == 'e' ? std::string_view(text + at + word, length).starts_with("eyJ")
                           : (kKeyWordLengths >> length) & 1 && is_key_word(std::string_view(text + at + word, length)))))
          return at + word;
        const std::uint64_t next = ~separators >> (word + length);
        if (!next) {
          word = Bitmap::kWord;  // nothing but separators to the end of these bytes
          break;
        }
        word += length + static_cast<std::size_t>(std::countr_zero(next));
      }
      // A word longer than 64 bytes is read as a token.
      if (word == 0) return at;
      at = word == Bitmap::kWord ? next_token(at + Bitmap::kWord) : at + word;
    }
    return at;
  }

 private:
  std::string_view text_;
  Bitmap& bitmap_;
};

// What one token tells the next.
struct TokenState {
  bool mask_next = false;    // a key word (or a scheme after an authorisation key) came before
  bool after_header = false;  // the previous token was a sensitive key and its separator alone

  bool operator==(const TokenState&) const = default;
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

// For each ASCII byte that JSON writes otherwise, the letter of its short escape, or 'u' for
// the long form \u00XX.
constexpr std::array<char, 0x80> kEscapeLetters = [] {
  std::array<char, 0x80> table{};
  for (unsigned c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// Writes the long form of an escape, \u00XX, whose first two bytes are at `out`.
[[gnu::noinline]] char* write_long_escape(char* out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char digits[] = {'0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
  return std::copy(std::begin(digits), std::end(digits), out + 2);
}

// Writes what the JSON writer puts for one byte that `needs_escape` names and that is ASCII.
// Quotes and backslashes are most of them in what is logged (JSON quoted in a message), so the
// short form is written in line and the rare long one apart.
[[gnu::always_inline]] inline char* write_escape(char* out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  out[0] = '\\';
  out[1] = kEscapeLetters[byte];
  return out[1] != 'u' ? out + 2 : write_long_escape(out, byte);
}

// Writes the run beyond ASCII that starts at `at` as the JSON writer does: as it is when it
// is valid UTF-8, else repaired; a run cut at ASCII bytes is repaired the same alone as within
// the whole. Returns where the run ends.
std::size_t write_beyond_ascii(char*& out, std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
  const std::string_view run = text.substr(at, end - at);
  if (kestrova_core::is_valid_utf8(run)) {
    out = std::copy(run.begin(), run.end(), out);
  } else {
    std::string repaired;
    json::append_escaped(repaired, run);
    out = std::copy(repaired.begin(), repaired.end(), out);
  }
  return end;
}

// Writes `text` at `out` as the inside of a JSON string, exactly as the JSON writer escapes it
// (invalid UTF-8 replaced), sixteen bytes at a time; returns the end of what it wrote. `out`
// has room for `kMaskedBytesPerByte` bytes for each byte of `text`, of which the escapes take
// at most six: so while sixteen bytes or more are left to read, sixteen can be stored at `out`
// and only the plain part of them kept.
char* write_escaped(char* out, std::string_view text) {
  std::size_t at = 0;
#if defined(__SSE2__)
  const auto copy_plain = [&](std::size_t from, std::size_t to) {
    if (from + kBlock > text.size()) {
      out = std::copy(text.data() + from, text.data() + to, out);
      return;
    }
    _mm_storeu_si128(reinterpret_cast<Block*>(out), load(text.data() + from));
    out += to - from;
  };
  while (at + kBlock <= text.size()) {
    const Block b = load(text.data() + at);
    unsigned found = escape_bits(b);
    if (found == 0) {
      copy_plain(at, at + kBlock);
      at += kBlock;
      continue;
    }
    if (found & bits(b)) {
      // Bytes beyond ASCII are written as runs, which may reach past the block.
      const std::size_t special = at + static_cast<std::size_t>(std::countr_zero(found));
      copy_plain(at, special);
      at = static_cast<unsigned char>(text[special]) >= 0x80 ? write_beyond_ascii(out, text, special)
                                                              : (out = write_escape(out, text[special]), special + 1);
      continue;
    }
    // Only ASCII to escape: each in turn, the plain bytes between copied.
    std::size_t from = at;
    for (; found != 0; found &= found - 1) {
      const std::size_t special = at + static_cast<std::size_t>(std::countr_zero(found));
      copy_plain(from, special);
      out = write_escape(out, text[special]);
      from = special + 1;
    }
    at += kBlock;
    copy_plain(from, at);
  }
#endif
  while (at < text.size()) {
    if (!needs_escape(text[at])) {
      *out++ = text[at++];
    } else if (static_cast<unsigned char>(text[at]) >= 0x80) {
      at = write_beyond_ascii(out, text, at);
    } else {
      out = write_escape(out, text[at++]);
    }
  }
  return out;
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
  if (std::find(key.begin(), key.end(), '\\') == key.end()) return is_sensitive(key);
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
// would replace it, found one after the other as the masking reaches them. Linear: each
// stretch between two quotes is looked at once.
class QuotedValues {
 public:
  QuotedValues(std::string_view text, Bitmap& bitmap) : text_(text), bitmap_(bitmap) {}

  // The next value not yet taken, or null when there is none.
  const Span* next() {
    if (!found_ && !exhausted_) find();
    return found_ ? &value_ : nullptr;
  }
  void take() { found_ = false; }

 private:
  void find();

  // The first colon at or after `at`; the end of the text when there is none.
  std::size_t next_colon(std::size_t at) {
    for (; at < text_.size(); at += Bitmap::kWord)
      if (const std::uint64_t colons = bitmap_.from(Bitmap::kColons, at))
        return at + static_cast<std::size_t>(std::countr_zero(colons));
    return text_.size();
  }

  // The last quote in [from, to), or `to` when there is none.
  std::size_t last_quote(std::size_t from, std::size_t to) {
    for (std::size_t end = to; end > from;) {
      const std::size_t word = (end - 1) / Bitmap::kWord;
      const std::size_t base = word * Bitmap::kWord;
      std::uint64_t quotes = bitmap_.word(Bitmap::kQuotes, word) & (~std::uint64_t{0} >> (base + Bitmap::kWord - end));
      if (from > base) quotes &= ~std::uint64_t{0} << (from - base);
      if (quotes) return base + Bitmap::kWord - 1 - static_cast<std::size_t>(std::countl_zero(quotes));
      end = base;
    }
    return to;
  }

  std::string_view text_;
  Bitmap& bitmap_;
  std::size_t done_ = 0;  // text before this is never looked at again
  std::size_t from_ = 0;  // where to look for the next colon
  Span value_{};
  bool found_ = false;
  bool exhausted_ = false;
};

void QuotedValues::find() {
  const std::string_view text = text_;
  // A key's quotes come before its colon, so colons before the next quote lead nowhere.
  const std::size_t quote = text.find('"', done_);
  if (quote == std::string_view::npos) {
    exhausted_ = true;
    return;
  }
  for (std::size_t colon = next_colon(std::max(from_, quote + 1)); colon < text.size(); colon = next_colon(colon + 1)) {
    std::size_t close = colon;
    while (close > done_ && is_json_space(text[close - 1])) --close;
    if (close == done_ || text[close - 1] != '"') continue;
    --close;
    // The key ends before the backslashes that escape its closing quote; any before those
    // are its own (`"a\\"` names a\).
    const unsigned level = quote_level(backslashes_before(text, close, done_));
    const std::size_t open = last_quote(done_, close);
    if (open == close) continue;
    const std::size_t key_end = std::max(open + 1, close - ((std::size_t{1} << level) - 1));
    if (!is_sensitive_quoted_key(text.substr(open + 1, key_end - open - 1), level)) continue;
    std::size_t value = colon + 1;
    while (value < text.size() && is_json_space(text[value])) ++value;
    if (value == text.size() || is_null_at(text, value)) continue;
    const std::size_t end = end_of_value(text, value);
    if (end == value) continue;
    value_ = {value, end};
    found_ = true;
    done_ = from_ = end;
    return;
  }
  exhausted_ = true;
}

// Masked text as it is, appended to a string; with a limit, the masking may stop once the
// text holds more than that many characters.
struct TextWriter {
  std::string& out;
  std::size_t limit = std::string::npos;
  std::size_t counted = 0;  // the bytes of `out` whose characters are in `chars`
  std::size_t chars = 0;

  static constexpr bool kLimited = true;
  void text(std::string_view piece) { out.append(piece); }
  void mask(bool quoted) { out.append(quoted ? kQuotedMask : kMask); }
  bool full() {
    // There are never more characters than bytes.
    if (limit == std::string::npos || out.size() <= limit) return false;
    chars += diag::count_chars(std::string_view(out).substr(counted));
    counted = out.size();
    return chars > limit;
  }
};

// Masked text as the inside of a JSON string, escaped as the JSON writer does, written at a
// place with room for it.
struct JsonWriter {
  char* at;

  static constexpr bool kLimited = false;
  void text(std::string_view piece) { at = write_escaped(at, piece); }
  void mask(bool quoted) {
    const std::string_view replacement = quoted ? kEscapedQuotedMask : kMask;
    at = std::copy(replacement.begin(), replacement.end(), at);
  }
  bool full() { return false; }
};

// What the masking of tokens joined by values works in, kept by each thread from text to
// text; given back after a text that made it large.
struct Scratch {
  struct Joining {
    std::vector<Token> joined;
    std::vector<Span> joined_values;
    std::vector<Span> masked;
    std::string replaced;
  } joining;
  std::vector<Bitmap::Word> token_bits;  // the text's
  std::vector<Bitmap::Word> key_bits;
  std::vector<Bitmap::Word> replaced_token_bits;
  std::vector<Bitmap::Word> replaced_key_bits;

  // Called as a text is done.
  void trim() {
    constexpr std::size_t kKeptBytes = 64 * 1024;
    const auto trim = [](auto& container) {
      if (container.capacity() * sizeof(container[0]) > kKeptBytes) std::decay_t<decltype(container)>().swap(container);
    };
    trim(joining.joined);
    trim(joining.joined_values);
    trim(joining.masked);
    trim(joining.replaced);
    trim(token_bits);
    trim(key_bits);
    trim(replaced_token_bits);
    trim(replaced_key_bits);
  }
};

// The token that a text with no separators reads as.
Token replaced_token(std::string_view text, std::vector<Bitmap::Word>& tokens, std::vector<Bitmap::Word>& keys) {
  Bitmap bitmap(text, tokens, keys);
  return Scan(text, bitmap).token(0);
}

Scratch& scratch_of_thread() {
  thread_local Scratch scratch;
  return scratch;
}

// Masks a text in one pass. The tokens are decided on the text as it is, and the values of
// quoted keys only add to what they hide: a token that the rules mask is masked whole even
// where a quoted value lies inside it. The tokens are also decided as they read once the
// values are replaced (a token around a value, with "***" in its place), so that this adds no
// less than it did when it rewrote the values before looking at the tokens. Where a token
// touches no value, each token is decided and either replaced or left in the run of text that
// is copied (and escaped) as a whole. The tokens that values join into one (the separators
// between them lie inside values) are decided together, and the union of all that is masked
// among them is written, each stretch once: as "***" in quotes where it is exactly a quoted
// value, as *** otherwise. With a writer that is full the pass stops after the next stretch.
template <class Writer>
void mask_into(std::string_view text, Writer& writer) {
  Scratch& scratch = scratch_of_thread();
  const struct Trim {
    Scratch& scratch;
    ~Trim() { scratch.trim(); }
  } trim{scratch};
  Bitmap bitmap(text, scratch.token_bits, scratch.key_bits);
  QuotedValues values(text, bitmap);
  Scan scan(text, bitmap);
  TokenState as_written;   // the tokens as they are
  TokenState as_replaced;  // the tokens once the values are replaced
  std::size_t copied = 0;  // text before this is written
  // Writes the text up to `to`, then the mask of the stretch up to `past` if there is one.
  const auto write = [&](std::size_t to, std::size_t past, bool quoted) {
    writer.text(text.substr(copied, to - copied));
    if (past > to) writer.mask(quoted);
    copied = std::max(to, past);
  };
  for (std::size_t at = scan.next_token(0); at < text.size(); at = scan.next_token(at)) {
    const Span* value = values.next();
    // Most tokens of prose are ordinary words after an ordinary word: they are left as they are.
    if (as_written == TokenState{} && as_replaced == TokenState{}) {
      std::size_t limit = value ? value->begin : text.size();
      if (Writer::kLimited) limit = std::min(limit, copied + kFlushBytes);
      if ((at = scan.skip_words(at, limit)) == text.size()) break;
    }
    const Token token = scan.token(at);
    at = token.end();
    if (!value || value->begin >= at) {
      // Outside every value the token reads the same both ways, and once the two readings
      // agree one decision serves both.
      const bool agree = as_written == as_replaced;
      bool mask = mask_tokens(token, as_written);
      if (agree) as_replaced = as_written;
      else if (mask_tokens(token, as_replaced)) mask = true;
      if (mask) write(token.begin, at, false);
      else if (Writer::kLimited && at - copied >= kFlushBytes) write(at, at, false);
      else continue;
      if (writer.full()) return;
      continue;
    }

    // The tokens and values joined to this one.
    auto& [joined, joined_values, masked, replaced] = scratch.joining;
    joined.assign(1, token);
    joined_values.clear();
    std::size_t reach = at;
    for (;;) {
      for (; value && value->begin < reach; value = values.next()) {
        reach = std::max(reach, value->end);
        joined_values.push_back(*value);
        values.take();
      }
      std::size_t next = joined.back().end();
      while (next < reach && is_separator(text[next])) ++next;
      if (next == reach) break;
      joined.push_back(scan.token(next));
      reach = std::max(reach, joined.back().end());
    }

    const std::size_t begin = token.begin;
    masked = joined_values;
    for (const Token& each : joined)
      if (mask_tokens(each, as_written)) masked.push_back({each.begin, each.end()});
    replaced.clear();
    std::size_t from = begin;
    for (const Span& each : joined_values) {
      replaced.append(text.substr(from, each.begin - from)).append(kQuotedMask);
      from = each.end;
    }
    replaced.append(text.substr(from, reach - from));
    // The values held every separator between the tokens, so what is left reads as one token.
    // Its first ":" or "=" is the first token's when that comes before the first value, and it
    // holds "@" only if a token does; otherwise it is read again.
    const bool ats = std::any_of(joined.begin(), joined.end(), [](const Token& each) { return each.has_at; });
    const Token whole = !ats && begin + token.key_end < joined_values.front().begin
                            ? Token{begin, replaced, token.key_end, false}
                            : replaced_token(replaced, scratch.replaced_token_bits, scratch.replaced_key_bits);
    if (mask_tokens(whole, as_replaced)) masked.push_back({begin, reach});

    std::sort(masked.begin(), masked.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (std::size_t i = 0; i < masked.size();) {
      Span stretch = masked[i++];
      while (i < masked.size() && masked[i].begin < stretch.end) stretch.end = std::max(stretch.end, masked[i++].end);
      const bool quoted = std::any_of(joined_values.begin(), joined_values.end(), [&](const Span& each) {
        return each.begin == stretch.begin && each.end == stretch.end;
      });
      write(stretch.begin, stretch.end, quoted);
    }
    write(reach, reach, false);
    at = reach;
    if (writer.full()) return;
  }
  writer.text(text.substr(copied));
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
  // Every sensitive word has at least three letters; the first two tell most places apart.
  for (std::size_t at = 0; at + 2 < key.size(); ++at) {
    for (unsigned words = kWordsByLetter<0>[static_cast<unsigned char>(key[at])] &
                          kWordsByLetter<1>[static_cast<unsigned char>(key[at + 1])];
         words != 0; words &= words - 1)
      if (word_at(key, at, kSensitiveWords[static_cast<std::size_t>(std::countr_zero(words))])) return true;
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

std::string mask_text_prefix(std::string_view text, std::size_t chars) {
  std::string out;
  out.reserve(std::min(text.size(), chars + 1));
  TextWriter writer{out, chars};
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

}  // namespace kestrova_app::logs
