#include "kestrova_app/logs/mask.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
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

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c; }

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

// The two letters, in either case, that a word begins with when it may be a key word, or a
// signed web token ("eyJ"): each second letter with the first letters it may follow.
struct WordOpening {
  char second;
  std::string_view firsts;
};
constexpr std::array<WordOpening, 4> kOpenings = {{{'o', "ct"}, {'e', "bs"}, {'a', "p"}, {'y', "e"}}};

constexpr bool may_open(char first, char second) {
  first = ascii_lower(first);
  second = ascii_lower(second);
  for (const WordOpening& opening : kOpenings)
    if (second == opening.second && opening.firsts.find(first) != std::string_view::npos) return true;
  return false;
}
static_assert(std::ranges::all_of(kKeyWords, [](std::string_view word) { return may_open(word[0], word[1]); }));
static_assert(may_open('e', 'y'));

// The bits that a word of the bitmap is made from, for 64 bytes.
struct ByteClasses {
  std::uint64_t separators = 0;
  std::uint64_t inner = 0;    // ":", "=" and "@"
  std::uint64_t openings = 0;  // the first bytes of pairs that `may_open`, wherever they are
  std::uint64_t quotes = 0;
};

// Classifies `count` × 64 bytes from `bytes`, reading the one after them too, into `out`.
[[maybe_unused]] void classify_plain(const char* bytes, std::size_t count, ByteClasses* out) {
  for (; count != 0; --count, bytes += 64, ++out) {
    ByteClasses classes;
    for (std::size_t i = 0; i < 64; ++i) {
      const char c = bytes[i];
      classes.separators |= std::uint64_t(is_separator(c)) << i;
      classes.inner |= std::uint64_t(is_key_separator(c) || c == '@') << i;
      classes.quotes |= std::uint64_t(c == '"') << i;
      classes.openings |= std::uint64_t(may_open(c, bytes[i + 1])) << i;
    }
    *out = classes;
  }
}

#if defined(__SSE2__)
// `may_open` for the sixteen pairs of a block and the one after it, both in lower case.
template <std::size_t opening, std::size_t... first>
Block follows(Block lower, Block next, std::index_sequence<first...>) {
  return (equal(lower, kOpenings[opening].firsts[first]) | ...) & equal(next, kOpenings[opening].second);
}

template <std::size_t... opening>
Block may_open(Block lower, Block next, std::index_sequence<opening...>) {
  return (follows<opening>(lower, next, std::make_index_sequence<kOpenings[opening].firsts.size()>()) | ...);
}

void classify_sse2(const char* bytes, std::size_t count, ByteClasses* out) {
  for (; count != 0; --count, bytes += 64, ++out) {
    ByteClasses classes;
    for (std::size_t i = 0; i < 64; i += kBlock) {
      const Block b = load(bytes + i);
      // \t to \r are the only bytes that land below -123 once 0x77 is added.
      const Block controls = _mm_cmplt_epi8(_mm_add_epi8(b, _mm_set1_epi8(0x77)), _mm_set1_epi8(-123));
      classes.separators |= std::uint64_t(bits(_mm_or_si128(equal(b, ' '), controls))) << i;
      classes.inner |= std::uint64_t(bits(_mm_or_si128(_mm_or_si128(equal(b, ':'), equal(b, '=')), equal(b, '@')))) << i;
      classes.quotes |= std::uint64_t(bits(equal(b, '"'))) << i;
      const Block lower = b | _mm_set1_epi8(0x20);
      const Block next = load(bytes + i + 1) | _mm_set1_epi8(0x20);
      classes.openings |= std::uint64_t(bits(may_open(lower, next, std::make_index_sequence<kOpenings.size()>()))) << i;
    }
    *out = classes;
  }
}
#endif

#if defined(__x86_64__)
// The same with AVX2, 32 bytes at a time, where the processor has it.
using Wide = __m256i;

[[gnu::target("avx2")]] inline Wide wide_load(const char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const Wide*>(at));
}
[[gnu::target("avx2")]] inline Wide wide_equal(Wide b, char c) { return _mm256_cmpeq_epi8(b, _mm256_set1_epi8(c)); }
[[gnu::target("avx2")]] inline std::uint64_t wide_bits(Wide b) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(b));
}

template <std::size_t opening, std::size_t... first>
[[gnu::target("avx2")]] Wide wide_follows(Wide lower, Wide next, std::index_sequence<first...>) {
  return _mm256_and_si256((wide_equal(lower, kOpenings[opening].firsts[first]) | ...),
                          wide_equal(next, kOpenings[opening].second));
}

template <std::size_t... opening>
[[gnu::target("avx2")]] Wide wide_may_open(Wide lower, Wide next, std::index_sequence<opening...>) {
  return (wide_follows<opening>(lower, next, std::make_index_sequence<kOpenings[opening].firsts.size()>()) | ...);
}

[[gnu::target("avx2")]] void classify_avx2(const char* bytes, std::size_t count, ByteClasses* out) {
  for (; count != 0; --count, bytes += 64, ++out) {
    ByteClasses classes;
    for (std::size_t i = 0; i < 64; i += sizeof(Wide)) {
      const Wide b = wide_load(bytes + i);
      const Wide controls = _mm256_cmpgt_epi8(_mm256_set1_epi8(-123), _mm256_add_epi8(b, _mm256_set1_epi8(0x77)));
      classes.separators |= wide_bits(_mm256_or_si256(wide_equal(b, ' '), controls)) << i;
      classes.inner |=
          wide_bits(_mm256_or_si256(_mm256_or_si256(wide_equal(b, ':'), wide_equal(b, '=')), wide_equal(b, '@'))) << i;
      classes.quotes |= wide_bits(wide_equal(b, '"')) << i;
      const Wide lower = _mm256_or_si256(b, _mm256_set1_epi8(0x20));
      const Wide next = _mm256_or_si256(wide_load(bytes + i + 1), _mm256_set1_epi8(0x20));
      classes.openings |= wide_bits(wide_may_open(lower, next, std::make_index_sequence<kOpenings.size()>())) << i;
    }
    *out = classes;
  }
}
#endif

// Classifies with the best classifier that the processor runs, chosen on first use.
void classify(const char* bytes, std::size_t count, ByteClasses* out) {
  using Classifier = void (*)(const char*, std::size_t, ByteClasses*);
  static const Classifier chosen = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &classify_avx2;
#endif
#if defined(__SSE2__)
    return &classify_sse2;
#else
    return &classify_plain;
#endif
  }();
  chosen(bytes, count, out);
}

// Where the bytes that masking looks for are in a text, one bit a byte, worked out in one pass
// 64 bytes (a word) at a time and only as far as asked, a few words ahead: the separators, the
// bytes that matter inside a token (":", "=" and "@"), the first bytes of the words that may be
// a key word or a signed web token, and the quotes that quoted keys are found by.
class Bitmap {
 public:
  // Past the end of the text every byte is a separator; the openings are those that begin words.
  using Word = ByteClasses;
  static constexpr std::size_t kWord = 64;

  // `words` is the caller's, so that it can be kept from text to text.
  Bitmap(std::string_view text, std::vector<Word>& words) : text_(text), words_(words) { words_.clear(); }

  // The word that holds the bytes from `index` × 64.
  const Word& word(std::size_t index) {
    if (index >= worked_out_) add_words(index);
    return words_data_[index];
  }

 private:
  // Works out the words up to `last` and a few more.
  [[gnu::noinline]] void add_words(std::size_t last) {
    constexpr std::size_t kAhead = 4;
    const std::size_t first = words_.size();
    const std::size_t end = last + kAhead;
    words_.resize(end);
    // The words whose bytes and the one after them lie in the text are read where they are;
    // the last one is read padded with spaces.
    const std::size_t whole = text_.size() < kWord + 1 ? 0 : (text_.size() - 1) / kWord;
    if (first < std::min(whole, end)) classify(text_.data() + first * kWord, std::min(whole, end) - first, &words_[first]);
    for (std::size_t index = std::max(first, whole); index < end; ++index) {
      const std::size_t at = index * kWord;
      if (at >= text_.size()) {
        words_[index] = {~std::uint64_t{0}, 0, 0, 0};
        continue;
      }
      char padded[kWord + 1];
      std::memset(padded, ' ', sizeof padded);
      std::memcpy(padded, text_.data() + at, text_.size() - at);
      classify(padded, 1, &words_[index]);
    }
    // A word begins after a separator, or at the start of the text.
    for (std::size_t index = first; index < end; ++index) {
      Word& word = words_[index];
      const bool after_separator = index == 0 || words_[index - 1].separators >> (kWord - 1);
      word.openings &= ~word.separators & (word.separators << 1 | std::uint64_t{after_separator});
    }
    words_data_ = words_.data();
    worked_out_ = end;
  }

  std::string_view text_;
  std::vector<Word>& words_;
  // The words worked out, read without going through the vector.
  const Word* words_data_ = nullptr;
  std::size_t worked_out_ = 0;
};

// The tokens of a text, found and read through its bitmap without looking at each byte.
class Scan {
 public:
  Scan(std::string_view text, Bitmap& bitmap) : text_(text), bitmap_(bitmap) {}

  // Where the first token at or after `at` begins; the end of the text when there is none.
  std::size_t next_token(std::size_t at) {
    for (std::size_t index = at / Bitmap::kWord, base = index * Bitmap::kWord; base < text_.size();
         ++index, base += Bitmap::kWord)
      if (const std::uint64_t words = ~bitmap_.word(index).separators & ahead(at, base))
        return std::min(text_.size(), base + static_cast<std::size_t>(std::countr_zero(words)));
    return text_.size();
  }

  // The token that begins at `at`.
  Token token(std::size_t at) {
    std::size_t key_end = std::string_view::npos;
    bool has_at = false;
    for (std::size_t index = at / Bitmap::kWord, base = index * Bitmap::kWord;; ++index, base += Bitmap::kWord) {
      const Bitmap::Word& word = bitmap_.word(index);
      const std::uint64_t separators = word.separators & ahead(at, base);
      const std::uint64_t inside = separators ? (separators & -separators) - 1 : ~std::uint64_t{0};
      for (std::uint64_t inner = word.inner & ahead(at, base) & inside; inner != 0; inner &= inner - 1) {
        const std::size_t place = base + static_cast<std::size_t>(std::countr_zero(inner));
        if (text_[place] == '@') has_at = true;
        else if (key_end == std::string_view::npos) key_end = place - at;
      }
      if (separators) {
        const std::size_t end = std::min(text_.size(), base + static_cast<std::size_t>(std::countr_zero(separators)));
        return {at, text_.substr(at, end - at), key_end == std::string_view::npos ? end - at : key_end, has_at};
      }
    }
  }

  // Steps over ordinary words from the token at `at` on, as long as they end by `limit`: words
  // without "@" that are neither a key word nor begin with "eyJ", and whose part before their
  // first ":" or "=", if they have one, is neither sensitive nor a key word. None of them is
  // masked or changes what the next token reads as, after a token that asked nothing of it.
  // Returns where the first other token begins. Only the words that the bitmap marks are read.
  std::size_t skip_words(std::size_t at, std::size_t limit) {
    if (at >= limit) return at;
    std::size_t start = at;  // where the token that holds the bytes looked at begins
    std::size_t keyed = std::string_view::npos;  // the token whose key has been read
    for (std::size_t index = at / Bitmap::kWord;; ++index) {
      const Bitmap::Word& word = bitmap_.word(index);
      const std::size_t base = index * Bitmap::kWord;
      const std::uint64_t from_at = ahead(at, base);
      std::uint64_t marks = (word.inner | word.openings) & from_at;
      // A word that reaches past the limit is not stepped over either.
      const bool limit_here = limit < text_.size() && limit - base < Bitmap::kWord;
      if (limit_here) marks = (marks & ((std::uint64_t{1} << (limit - base)) - 1)) | std::uint64_t{1} << (limit - base);
      for (; marks != 0; marks &= marks - 1) {
        const auto bit = static_cast<unsigned>(std::countr_zero(marks));
        const std::size_t place = base + bit;
        if (const std::uint64_t before = word.separators & from_at & ((std::uint64_t{1} << bit) - 1))
          start = base + Bitmap::kWord - static_cast<std::size_t>(std::countl_zero(before));
        if (place == limit) return is_separator(text_[limit]) ? next_token(limit) : start;
        if (!(word.inner >> bit & 1)) {
          if (matters(place)) return start;
        } else if (text_[place] == '@') {
          return start;
        } else if (start != keyed) {
          if (const std::string_view key = text_.substr(start, place - start); is_sensitive(key) || is_key_word(key))
            return start;
          keyed = start;
        }
      }
      if (base + Bitmap::kWord >= text_.size()) return text_.size();
      if (const std::uint64_t separators = word.separators & from_at)
        start = base + Bitmap::kWord - static_cast<std::size_t>(std::countl_zero(separators));
    }
  }

 private:
  // The bits of the word from `base` that stand for bytes at or after `at`.
  static std::uint64_t ahead(std::size_t at, std::size_t base) {
    return at > base ? ~std::uint64_t{0} << (at - base) : ~std::uint64_t{0};
  }

  // Whether the word that begins at `at`, which `may_open`, is a key word or a signed web token.
  bool matters(std::size_t at) const {
    const std::string_view rest = text_.substr(at);
    if (rest[0] == 'e') return rest.starts_with("eyJ");
    const std::size_t which = kKeyWordByFirstLetter[static_cast<unsigned char>(rest[0])];
    if (which == kKeyWords.size()) return false;
    const std::string_view word = kKeyWords[which];
    return rest.size() >= word.size() && equals_ascii_lower(rest.substr(0, word.size()), word) &&
           (rest.size() == word.size() || is_separator(rest[word.size()]));
  }

  // For each byte, the key word that begins with it in either case; past the last, none.
  static constexpr std::array<std::uint8_t, 256> kKeyWordByFirstLetter = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(kKeyWords.size());
    for (std::size_t i = 0; i < kKeyWords.size(); ++i) {
      const auto letter = static_cast<unsigned char>(kKeyWords[i][0]);
      table[letter] = table[letter - ('a' - 'A')] = static_cast<std::uint8_t>(i);
    }
    return table;
  }();
  static_assert(std::ranges::all_of(kKeyWords, [](std::string_view word) {
    return kKeyWords[kKeyWordByFirstLetter[static_cast<unsigned char>(word[0])]] == word;
  }), "no two key words begin with the same letter");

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
    for (std::size_t index = at / Bitmap::kWord, base = index * Bitmap::kWord; base < text_.size();
         base += Bitmap::kWord, ++index) {
      std::uint64_t inner = bitmap_.word(index).inner;
      if (at > base) inner &= ~std::uint64_t{0} << (at - base);
      for (; inner != 0; inner &= inner - 1)
        if (const std::size_t place = base + static_cast<std::size_t>(std::countr_zero(inner)); text_[place] == ':')
          return place;
    }
    return text_.size();
  }

  // The last quote in [from, to), or `to` when there is none.
  std::size_t last_quote(std::size_t from, std::size_t to) {
    for (std::size_t end = to; end > from;) {
      const std::size_t word = (end - 1) / Bitmap::kWord;
      const std::size_t base = word * Bitmap::kWord;
      std::uint64_t quotes = bitmap_.word(word).quotes & (~std::uint64_t{0} >> (base + Bitmap::kWord - end));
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
  std::vector<Bitmap::Word> bits;  // the text's
  std::vector<Bitmap::Word> replaced_bits;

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
    trim(bits);
    trim(replaced_bits);
  }
};

// The token that a text with no separators reads as.
Token replaced_token(std::string_view text, std::vector<Bitmap::Word>& words) {
  Bitmap bitmap(text, words);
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
  Bitmap bitmap(text, scratch.bits);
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

    // A token masked whole hides the values inside it. When it runs to the end of the text
    // nothing after it is read, so the values it holds need not be found.
    if (TokenState after = as_written; at == text.size() && value->begin > token.begin && mask_tokens(token, after)) {
      write(token.begin, at, false);
      break;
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
    // Most often the values lie inside one token, after its first ":" or "=", and the token is
    // masked whole: what it reads as once they are replaced then holds a quote after its key,
    // which leaves nothing for the next token.
    if (TokenState after = as_written; joined.size() == 1 && reach == at &&
                                       begin + token.key_end < joined_values.front().begin &&
                                       mask_tokens(token, after)) {
      as_written = after;
      as_replaced = TokenState{};
      write(begin, reach, false);
      if (writer.full()) return;
      continue;
    }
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
                            : replaced_token(replaced, scratch.replaced_bits);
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
