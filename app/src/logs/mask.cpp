#include "kestrova_app/logs/mask.hpp"

#include <array>

#include <fmt/format.h>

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

// The characters that separate tokens of free text: space, tab, line feed, carriage
// return, vertical tab and form feed.
constexpr std::array<bool, 256> kSeparators = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) table[c] = true;
  return table;
}();

bool is_separator(char c) { return kSeparators[static_cast<unsigned char>(c)]; }

bool is_key_separator(char c) { return c == ':' || c == '='; }

std::string_view without_trailing_separators(std::string_view token) {
  while (!token.empty() && is_key_separator(token.back())) token.remove_suffix(1);
  return token;
}

bool equals_ascii_lower(std::string_view token, std::string_view lower_word) {
  if (token.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < token.size(); ++i)
    if ((token[i] | 0x20) != lower_word[i]) return false;
  return true;
}

// A key word written alone or with its separators: "token", "Password:", "token=".
bool is_key_word(std::string_view token) {
  token = without_trailing_separators(token);
  for (std::string_view word : kKeyWords)
    if (equals_ascii_lower(token, word)) return true;
  return false;
}

// The scheme of HTTP Basic authorisation, whose credentials follow it.
bool is_basic(std::string_view token) { return equals_ascii_lower(token, "basic"); }

// What one token tells the next.
struct TokenState {
  bool mask_next = false;    // a key word (or a scheme after an authorisation key) came before
  bool after_header = false;  // the previous token was a sensitive key and its separator alone
};

// Decides one non-empty token and sets the state for the next from this one's own text.
bool mask_tokens(std::string_view token, TokenState& state) {
  // A separator standing alone between a key word and its value ("password = hunter2") is
  // kept, and the value after it still goes.
  if (state.mask_next && without_trailing_separators(token).empty()) {
    state.after_header = false;
    return false;
  }
  bool mask = state.mask_next;
  if (!mask && token.starts_with("eyJ")) mask = true;
  if (!mask && token.find('@') != std::string_view::npos) mask = true;

  std::size_t at = 0;
  while (at < token.size() && !is_key_separator(token[at])) ++at;
  const bool sensitive_key = at < token.size() && is_sensitive(token.substr(0, at));
  std::string_view value;
  if (sensitive_key) {
    value = token.substr(at);
    while (!value.empty() && is_key_separator(value.front())) value.remove_prefix(1);
  }
  if (!mask) mask = sensitive_key && at + 1 < token.size();

  // A scheme joined to its key ("Authorization:Basic") or after it ("Authorization: Basic")
  // hides the credentials that follow, as a key word does.
  const bool scheme = (state.after_header && is_basic(token)) ||
                      (sensitive_key && (is_basic(value) || is_key_word(value)));
  state.mask_next = is_key_word(token) || scheme;
  state.after_header = sensitive_key && value.empty();
  return mask;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the quoted text that opens at `at`: just past its closing quote, or the end of a
// text cut short.
std::size_t end_of_string(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return text.size();
}

bool ends_value(char c) { return c == ',' || c == '}' || c == ']'; }

// The end of the JSON value that starts at `at` (not white space): a quoted text (also one
// quoted as \"…\" inside another quoted text), an object or array up to its matching bracket,
// or a bare word up to the next delimiter; whatever is cut short runs to the end of the text.
// A bare word counts only when JSON would have it there: a number, true or false, or a word
// that ends the text or its object. Otherwise it is prose (`member "name": expected a text`)
// and `at` is returned.
std::size_t end_of_value(std::string_view text, std::size_t at) {
  if (text[at] == '"') return end_of_string(text, at);
  if (text.substr(at).starts_with("\\\"")) {
    const std::size_t close = text.find("\\\"", at + 2);
    return close == std::string_view::npos ? text.size() : close + 2;
  }
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = end_of_string(text, i) - 1;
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

// Replaces the value of every quoted sensitive key followed by a colon (`"password": "x"`,
// JSON in a message or a body cut short, or JSON quoted inside JSON as `\"password\":`) by the
// text "***", as `mask_json` would. Linear: each stretch between two quotes is looked at once.
std::string mask_quoted_values(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // text before this is in `out`, and is never looked at again
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    if (colon < copied) continue;
    std::size_t close = colon;
    while (close > copied && is_json_space(text[close - 1])) --close;
    if (close == copied || text[close - 1] != '"') continue;
    --close;
    std::size_t open = close;
    while (open > copied && text[open - 1] != '"') --open;
    if (open == copied) continue;
    --open;
    if (!is_sensitive(text.substr(open + 1, close - open - 1))) continue;
    std::size_t value = colon + 1;
    while (value < text.size() && is_json_space(text[value])) ++value;
    if (value == text.size() || text.substr(value).starts_with("null")) continue;
    const std::size_t end = end_of_value(text, value);
    if (end == value) continue;
    out.append(text.substr(copied, value - copied)).append("\"").append(kMask).append("\"");
    copied = end;
    colon = end - 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

bool is_sensitive(std::string_view key) {
  const std::string lower = diag::ascii_lower(key);
  for (std::string_view word : kSensitiveWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string mask_header(std::string_view name, std::string_view value) {
  return is_sensitive(name) ? std::string(kMask) : std::string(value);
}

std::string mask_text(std::string_view text) {
  // Most texts hold no quote at all; those skip the search for quoted keys.
  std::string quoted_masked;
  if (text.find('"') != std::string_view::npos) {
    quoted_masked = mask_quoted_values(text);
    text = quoted_masked;
  }
  std::string out;
  out.reserve(text.size());
  TokenState state;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = at;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view token = text.substr(at, end - at);
    // An empty token (between two whitespace characters) is neither masked nor does it use up
    // a pending key word, so "password:  hunter2" still hides the value.
    if (!token.empty()) out += mask_tokens(token, state) ? kMask : token;
    if (end == text.size()) break;
    out += text[end];
    at = end + 1;
  }
  return out;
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
  if (const auto* text = std::get_if<std::string>(&value)) return {name, mask_text(*text)};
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
