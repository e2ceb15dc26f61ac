#include "kestrova_app/logs/body.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "kestrova_app/diag/text.hpp"
#include "kestrova_app/logs/mask.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/utf8.hpp"

namespace kestrova_app::logs {
namespace json = kestrova_core::json;
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kMaskedValue = "\"***\"";
// No JSON escape is longer than a pair of surrogates, \uD83D\uDE00: twelve bytes for one character.
constexpr std::size_t kLongestEscape = 12;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The backslashes right before `at`, not counting any before `from`.
std::size_t backslashes_before(std::string_view text, std::size_t at, std::size_t from) {
  std::size_t run = 0;
  while (at - run > from && text[at - run - 1] == '\\') ++run;
  return run;
}

// Just past the closing quote of the quoted text that opens at `at`.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t quote = text.find('"', at + 1);; quote = text.find('"', quote + 1))
    if (backslashes_before(text, quote, at + 1) % 2 == 0) return quote + 1;
}

// The end of the value that starts at `at` (not white space), in a text that is JSON.
std::size_t value_end(std::string_view text, std::size_t at) {
  const char first = text[at];
  if (first == '"') return string_end(text, at);
  if (first != '{' && first != '[') {
    std::size_t end = at;
    while (end < text.size() && !is_space(text[end]) && text[end] != ',' && text[end] != '}' && text[end] != ']') ++end;
    return end;
  }
  std::size_t depth = 0;
  for (std::size_t i = at;; ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

void append_utf8(std::string& out, unsigned long c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

unsigned long hex4(std::string_view text, std::size_t at) {
  unsigned long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    value = value * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// What the inside of a quoted text of JSON stands for, up to its end or the first character
// after `bytes` bytes of it.
std::string unquoted(std::string_view inside, std::size_t bytes) {
  static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
  std::string out;
  for (std::size_t at = 0; at < inside.size() && at < bytes;) {
    if (inside[at] != '\\') {
      const std::size_t plain = std::min(inside.find('\\', at), std::min(inside.size(), bytes));
      out.append(inside.substr(at, plain - at));
      at = plain;
    } else if (inside[at + 1] != 'u') {
      out += kTo[kFrom.find(inside[at + 1])];
      at += 2;
    } else {
      unsigned long c = hex4(inside, at + 2);
      at += 6;
      if (c >= 0xD800 && c <= 0xDBFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (hex4(inside, at + 2) - 0xDC00);
        at += 6;
      }
      append_utf8(out, c);
    }
  }
  return out;
}

// Writes the masked JSON value of a text that is JSON as `json::dump(json::sorted(…))` writes
// it once `mask_json` has masked it, and stops once it has written more than a number of
// characters. Object members are put in order by reading only their keys and where their
// values end; a value is read in full only when it is written.
class Prefix {
 public:
  Prefix(std::string_view text, std::size_t chars) : text_(text), limit_(chars) {}

  std::string write() {
    const std::size_t at = text_.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    value(skip_space(text_, at));
    return std::move(out_);
  }

 private:
  struct Member {
    std::string key;
    std::size_t value;
  };

  // Whether what is written holds more than the limit of characters.
  bool full() {
    if (out_.size() <= limit_) return false;  // never more characters than bytes
    chars_ += diag::count_chars(std::string_view(out_).substr(counted_));
    counted_ = out_.size();
    return chars_ > limit_;
  }

  // Writes the value at `at` and answers where it ends; `npos` once the limit is passed.
  std::size_t value(std::size_t at) {
    std::size_t end = 0;
    switch (text_[at]) {
      case '{': return object(at);
      case '[': return array(at);
      case '"': {
        end = string_end(text_, at);
        // A text longer than the limit can show is read only as far as it can show.
        const std::string_view inside = text_.substr(at + 1, end - at - 2);
        if (inside.find('\\') == std::string_view::npos && inside.size() <= limit_) {
          out_.append(text_.substr(at, end - at));
        } else {
          json::append_string(out_, unquoted(inside, (limit_ + 1) * kLongestEscape));
        }
        break;
      }
      case 't':
      case 'f':
      case 'n':
        end = value_end(text_, at);
        out_.append(text_.substr(at, end - at));
        break;
      default:
        end = value_end(text_, at);
        out_.append(json::dump(*json::parse(text_.substr(at, end - at))));
    }
    return full() ? std::string_view::npos : end;
  }

  std::size_t object(std::size_t at) {
    std::vector<Member> members;
    for (at = skip_space(text_, at + 1); text_[at] != '}';) {
      const std::size_t key_end = string_end(text_, at);
      std::string key = unquoted(text_.substr(at + 1, key_end - at - 2), std::string::npos);
      const std::size_t value = skip_space(text_, skip_space(text_, key_end) + 1);
      members.push_back({std::move(key), value});
      at = skip_space(text_, value_end(text_, value));
      if (text_[at] == ',') at = skip_space(text_, at + 1);
    }
    // Repeated members keep their order among themselves, as sorting does.
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    out_ += '{';
    for (const Member& member : members) {
      if (&member != &members.front()) out_ += ',';
      json::append_string(out_, member.key);
      out_ += ':';
      if (is_sensitive(member.key) && !text_.substr(member.value).starts_with("null")) {
        out_.append(kMaskedValue);
        if (full()) return std::string_view::npos;
      } else if (value(member.value) == std::string_view::npos) {
        return std::string_view::npos;
      }
    }
    out_ += '}';
    return full() ? std::string_view::npos : at + 1;
  }

  std::size_t array(std::size_t at) {
    out_ += '[';
    for (at = skip_space(text_, at + 1); text_[at] != ']';) {
      if (text_[at] == ',') {
        out_ += ',';
        at = skip_space(text_, at + 1);
      }
      at = value(at);
      if (at == std::string_view::npos) return at;
      at = skip_space(text_, at);
    }
    out_ += ']';
    return full() ? std::string_view::npos : at + 1;
  }

  std::string_view text_;
  std::size_t limit_;
  std::string out_;
  std::size_t counted_ = 0;  // the bytes of `out_` whose characters are in `chars_`
  std::size_t chars_ = 0;
};

}  // namespace

std::string mask_body(std::string_view body) {
  std::string text;
  // Every body that is JSON is masked as JSON, whatever members it repeats.
  if (json::is_json(body)) {
    text = Prefix(body, kBodyLimitChars).write();
  } else if (kestrova_core::is_valid_utf8(body)) {
    text = mask_text_prefix(body, kBodyLimitChars);
  } else {
    text = mask_text_prefix(kestrova_core::replace_invalid_utf8(body), kBodyLimitChars);
  }
  if (diag::count_chars(text) <= kBodyLimitChars) return text;
  return fmt::format("{}\u2026[{} bytes]", diag::truncate_chars(text, kBodyLimitChars), body.size());
}

}  // namespace kestrova_app::logs
