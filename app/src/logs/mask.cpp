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

bool is_key_word(std::string_view token) {
  while (!token.empty() && token.back() == ':') token.remove_suffix(1);
  for (std::string_view word : kKeyWords) {
    if (word.size() != token.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) same = (token[i] | 0x20) == word[i];
    if (same) return true;
  }
  return false;
}

// Decides one non-empty token. `after_key_word` says whether the previous token was a key
// word, and is set for the next token from this one's own text.
bool mask_tokens(std::string_view token, bool& after_key_word) {
  bool mask = after_key_word;
  if (!mask && token.starts_with("eyJ")) mask = true;
  if (!mask && token.find('@') != std::string_view::npos) mask = true;
  if (!mask) {
    std::size_t at = 0;
    while (at < token.size() && token[at] != ':' && token[at] != '=') ++at;
    mask = at + 1 < token.size() && is_sensitive(token.substr(0, at));
  }
  after_key_word = is_key_word(token);
  return mask;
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
  std::string out;
  out.reserve(text.size());
  bool after_key_word = false;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = at;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view token = text.substr(at, end - at);
    // An empty token (between two whitespace characters) is neither masked nor does it use up
    // a pending key word, so "password:  hunter2" still hides the value.
    if (!token.empty()) out += mask_tokens(token, after_key_word) ? kMask : token;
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
  if (auto parsed = json::parse(body)) {
    mask_json(*parsed);
    text = json::dump(json::sorted(*parsed));
  } else {
    text = mask_text(kestrova_core::replace_invalid_utf8(body));
  }
  if (diag::count_chars(text) <= kBodyLimitChars) return text;
  return fmt::format("{}\u2026[{} bytes]", diag::truncate_chars(text, kBodyLimitChars), body.size());
}

}  // namespace kestrova_app::logs
