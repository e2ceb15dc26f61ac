/*
 * Replaces tokens, addresses, the home folder, the user name, quoted text and likely secrets in a
 * text by markers, and turns stack traces into JSON frames. clean_frame repairs the UTF-8 and then
 * runs six stages, each on the whole output of the one before, so their order matters.
 * parse_backtrace splits a trace into lines, decides whether they are numbered, and passes the
 * text of each frame through clean_frame. The functions share no mutable state, but replace_home
 * and replace_user read the environment.
 */
#include "kestrova_app/diag/frames.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "kestrova_app/diag/text.hpp"
#include "kestrova_core/utf8.hpp"

namespace kestrova_app::diag {
namespace json = kestrova_core::json;
namespace {

constexpr std::string_view kMasked = "***";
constexpr std::string_view kEmail = "<email>";
constexpr std::string_view kHome = "~";
constexpr std::string_view kUser = "<user>";
constexpr std::string_view kRedacted = "<redacted>";

// A token this long is masked in any case; after "Bearer" or "Basic" and one space, from
// the shorter length on.
constexpr std::size_t kLongToken = 32;
constexpr std::size_t kSchemeToken = 8;

constexpr std::array<std::string_view, 5> kKeyWords = {"code", "token", "bearer", "secret", "password"};

// Text as Unicode scalar values and back. Input is valid UTF-8 by the time it gets here.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(text.size()); i < n;) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    std::array<char, 4> bytes{};
    std::int32_t length = 0;
    // The unsafe macro checks neither range nor room: four bytes hold any code point up to
    // U+10FFFF, and decode yields nothing higher.
    U8_APPEND_UNSAFE(bytes.data(), length, static_cast<UChar32>(c));
    out.append(bytes.data(), static_cast<std::size_t>(length));
  }
  return out;
}

// A dot is not among them, so a dotted token is measured piece by piece; "=" is, so "key=value"
// counts as one token of nine characters.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '=' || c == '_';
}

// Letters and numbers of every script, and "%", "+", "-", "." and "_".
bool is_address_char(char32_t c) {
  if (c == U'%' || c == U'+' || c == U'-' || c == U'.' || c == U'_') return true;
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// The text without Unicode white space at its start (and at its end unless `start_only`).
// Characters are mapped back to the bytes they were read from: an invalid sequence reads as
// one U+FFFD but may span one to three bytes.
std::string_view trim(std::string_view text, bool start_only = false) {
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(text.data(), next, n, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  std::int32_t end = n;
  while (!start_only && end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(text.data(), begin, previous, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  // `from` must not be empty, or find would return the same place forever. Both callers rule this
  // out with their length checks.
  for (std::size_t found; (found = text.find(from, at)) != std::string_view::npos; at = found + from.size())
    out.append(text.substr(at, found - at)).append(to);
  out.append(text.substr(at));
  return out;
}

bool is_key_word(std::string_view word) {
  std::string lower = ascii_lower(word);
  while (!lower.empty() && lower.back() == ':') lower.pop_back();
  return std::find(kKeyWords.begin(), kKeyWords.end(), lower) != kKeyWords.end();
}

// Stage 1's step for one finished token.
void mask_word(std::string_view token, std::string& out, bool& after_scheme) {
  if (token.empty()) return;
  // after_scheme still describes the token before this one. "Bearer abcd1234" loses its second
  // token, which has exactly 8 characters, while "Bearer abc" stays.
  const bool mask = token.size() >= kLongToken || (after_scheme && token.size() >= kSchemeToken);
  out += mask ? kMasked : token;
  const std::string lower = ascii_lower(token);
  after_scheme = lower == "basic" || lower == "bearer";
}

// Stage 6's step for one word.
std::string_view redact_secrets(std::string_view word, bool& after_key_word) {
  const bool redact = after_key_word || word.find_first_of("/\\@=") != std::string_view::npos ||
                      word.starts_with("eyJ");
  // Set only after the decision, and from the word itself even if it was redacted: in "token
  // secret abc" both "secret" and "abc" are redacted.
  after_key_word = is_key_word(word);
  return redact ? kRedacted : word;
}

std::optional<char32_t> closing_quote(char32_t c) {
  switch (c) {
    case U'"': return U'"';
    case U'\'': return U'\'';
    case U'\u2018': return U'\u2019';
    case U'\u201C': return U'\u201D';
    default: return std::nullopt;
  }
}

// An unsigned 32-bit decimal: digits only, one optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string_view::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  lines.push_back(text.substr(at));
  return lines;
}

// A frame name without the compiler's hash suffix ("::h" and 16 characters).
std::string_view without_hash(std::string_view name) {
  // The 3 is the length of "::h". Only the number of characters after it is tested, not what they
  // are: "run::h0123456789abcdef" becomes "run".
  const std::size_t at = name.rfind("::h");
  if (at != std::string_view::npos && name.size() - at - 3 == 16) return name.substr(0, at);
  return name;
}

// Reads "at <file>:<line>[:<column>]" into the frame.
void add_location(json::Value& frame, std::string_view rest) {
  const std::size_t last = rest.rfind(':');
  if (last == std::string_view::npos) return;
  std::string_view file = rest.substr(0, last);
  std::string_view line = rest.substr(last + 1);
  if (const std::size_t middle = file.rfind(':'); middle != std::string_view::npos) {
    line = file.substr(middle + 1);
    file = file.substr(0, middle);
  }
  const auto number = parse_u32(line);
  if (!number) return;
  // Only the file's own name is kept. In a whole path, redact_words would replace every word that
  // holds a slash.
  const std::size_t slash = file.find_last_of("/\\");
  frame["filename"] = clean_frame(slash == std::string_view::npos ? file : file.substr(slash + 1));
  frame["lineno"] = *number;
}

}  // namespace

std::string mask_long_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_scheme = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && is_token_char(text[i])) continue;
    const std::string_view token = text.substr(start, i - start);
    mask_word(token, out, after_scheme);
    if (i == text.size()) break;
    out += text[i];
    // Only one space after a non-empty token keeps "Bearer" or "Basic" linked to the next token.
    if (text[i] != ' ' || token.empty()) after_scheme = false;
    start = i + 1;
  }
  return out;
}

std::string mask_emails(std::string_view text) {
  const std::u32string chars = decode(text);
  std::u32string out;
  out.reserve(chars.size());
  // Nothing before this place may be taken into a local part again: it holds an address
  // already replaced.
  std::size_t floor = 0;
  std::size_t i = 0;
  while (i < chars.size()) {
    if (chars[i] != U'@') {
      out.push_back(chars[i++]);
      continue;
    }
    std::size_t local = i;
    while (local > floor && is_address_char(chars[local - 1])) --local;
    std::size_t domain_end = i + 1;
    while (domain_end < chars.size() && is_address_char(chars[domain_end])) ++domain_end;
    while (domain_end > i + 1 && chars[domain_end - 1] == U'.') --domain_end;
    const std::u32string_view domain = std::u32string_view(chars).substr(i + 1, domain_end - i - 1);
    // front() is reached only when a dot was found, so the domain is not empty there.
    // "root@localhost" has no dot and is not replaced here; in clean_frame, redact_words later
    // redacts it for its "@".
    if (local < i && domain.find(U'.') != std::u32string_view::npos && domain.front() != U'.') {
      // The local part was copied one to one since `floor`, so it is the output's tail.
      out.resize(out.size() - (i - local));
      out.append(kEmail.begin(), kEmail.end());
      i = domain_end;
      floor = i;
    } else {
      out.push_back(chars[i++]);
    }
  }
  return encode(out);
}

std::string replace_home(std::string_view text) {
  const char* home = std::getenv("HOME");
  if (!home) return std::string(text);
  const std::string folder = kestrova_core::replace_invalid_utf8(home);
  // This leaves out an empty value and "/" alone, which would match at every slash.
  if (folder.size() <= 1) return std::string(text);
  return replace_all(text, folder, kHome);
}

std::string replace_user(std::string_view text) {
  const char* user = std::getenv("USER");
  if (!user) return std::string(text);
  const std::string_view name(user);
  // Counts characters, not bytes. A name of one or two characters would also match inside ordinary
  // words.
  if (kestrova_core::replace_invalid_utf8(name) != name || count_chars(name) < 3) return std::string(text);
  return replace_all(text, name, kUser);
}

std::string redact_quotes(std::string_view text) {
  const std::u32string chars = decode(text);
  std::u32string out;
  out.reserve(chars.size());
  // Where each closing quote occurs next. The walk only goes forward, so a search resumes
  // where the last one for the same quote stopped: the text is read a bounded number of times
  // however many opening quotes lack a partner.
  constexpr std::array<char32_t, 4> kClosing = {U'"', U'\'', U'\u2019', U'\u201D'};
  std::array<std::size_t, kClosing.size()> next{};
  const auto next_after = [&](std::size_t at, char32_t closing) {
    const std::size_t slot = static_cast<std::size_t>(std::find(kClosing.begin(), kClosing.end(), closing) - kClosing.begin());
    // A stored place still ahead of `at` is used again. A place equal to the text's size means
    // that no such quote is left, and it starts no new search.
    if (next[slot] <= at) {
      next[slot] = std::find(chars.begin() + static_cast<std::ptrdiff_t>(at) + 1, chars.end(), closing) - chars.begin();
    }
    return next[slot];
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (const auto closing = closing_quote(chars[i])) {
      const std::size_t end = next_after(i, *closing);
      // An empty pair is not replaced; its first quote is copied and the second is then looked at
      // on its own. Otherwise the marker stands for the quotes too: say "hi" now becomes say
      // <redacted> now.
      if (end < chars.size() && end > i + 1) {
        out.append(kRedacted.begin(), kRedacted.end());
        i = end;
        continue;
      }
    }
    out.push_back(chars[i]);
  }
  return encode(out);
}

// White space is not kept as it was: each run, line breaks included, becomes one space, and none
// is left at either end.
std::string redact_words(std::string_view text) {
  const std::u32string chars = decode(text);
  std::string out;
  bool after_key_word = false;
  std::size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && is_space(chars[i])) ++i;
    const std::size_t start = i;
    while (i < chars.size() && !is_space(chars[i])) ++i;
    if (start == i) break;
    const std::string word = encode(std::u32string_view(chars).substr(start, i - start));
    if (!out.empty()) out += ' ';
    out += redact_secrets(word, after_key_word);
  }
  return out;
}

std::string clean_frame(std::string_view text) {
  std::string out = mask_long_tokens(kestrova_core::replace_invalid_utf8(text));
  out = mask_emails(out);
  out = replace_home(out);
  out = replace_user(out);
  out = redact_quotes(out);
  return redact_words(out);
}

bool is_frame_header(std::string_view line) {
  line = trim(line, true);
  const std::size_t colon = line.find(": ");
  return colon != std::string_view::npos && parse_u32(line.substr(0, colon)).has_value();
}

std::vector<json::Value> clean_frames(const std::vector<std::string_view>& lines) {
  std::vector<json::Value> frames;
  frames.reserve(lines.size());
  for (std::string_view line : lines) frames.push_back(json::Value::object({{"function", clean_frame(trim(line))}}));
  return frames;
}

std::vector<json::Value> parse_backtrace(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<json::Value> frames;
  // One numbered line is enough to read the text as numbered frames, and lines that are then
  // neither a header nor an "at " line are dropped. Without one, every line becomes a frame.
  if (std::none_of(lines.begin(), lines.end(), is_frame_header)) {
    frames = clean_frames(lines);
  } else {
    for (std::string_view raw : lines) {
      const std::string_view line = trim(raw);
      if (is_frame_header(line)) {
        const std::string_view name = without_hash(line.substr(line.find(": ") + 2));
        frames.push_back(json::Value::object({{"function", clean_frame(name)}, {"in_app", name.starts_with("kestrova_")}}));
      } else if (line.starts_with("at ") && !frames.empty()) {
        add_location(frames.back(), line.substr(3));
      }
    }
  }
  // The cut comes before the reversal, so the first frames of the text are the ones that stay:
  // frames 0, 1, 2 with a limit of 2 would give 1, 0.
  if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
  std::reverse(frames.begin(), frames.end());
  for (auto& frame : frames) frame = json::sorted(frame);
  return frames;
}

}  // namespace kestrova_app::diag
