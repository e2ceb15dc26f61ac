// The maskers on generated input: secrets planted in every form the masking rules name, in
// fuzzed text around them, must never reach the output.
//
// The forms: a key word before its value ("password: …", "token = …"), a sensitive key joined
// to its value ("refreshToken=…", `"token":…`), the credentials after Bearer or Basic, a
// signed web token ("eyJ…"), an e-mail address, the value of a quoted sensitive key (text,
// number, object, array, a bare word, one that begins with "null", a value cut short), also
// with its key written with JSON escapes (`pass\u0077ord`) and all of it quoted inside JSON
// once or twice, and the sensitive members of a JSON body at any depth, whole or cut short.
// Between the forms stand pieces of JSON that hold no secret but quoted texts and brackets,
// at any level of quoting, which a scan for the end of a value must step over. Every secret
// holds a byte that nothing else in the input holds, "~" (or the digit 7 in numbers), so a
// masked output holds neither.
//
// Free text around the forms is "wild" (any bytes) when only word forms are planted: their
// masking depends on nothing around them. Next to quoted keys the text is "tame" (no quote or
// backslash of its own), since a quote left open by the text around can pair with the quote
// of a key and hide it, which no reader of JSON-like text could tell apart.
//
// The same text also goes into a log line, which must be byte for byte the line built the
// plain way: every field through `mask_entry`, the message through `mask_text`, the object
// sorted and written by the JSON writer. And `mask_body`, which masks only what it keeps, must
// give what masking the whole body and cutting it gives.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "kestrova_app/logs/body.hpp"
#include "kestrova_app/logs/line.hpp"
#include "kestrova_app/logs/mask.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/log.hpp"
#include "masked_whole.hpp"

namespace logs = kestrova_app::logs;
namespace klog = kestrova_core::log;
namespace json = kestrova_core::json;

namespace {

constexpr char kMarker = '~';
constexpr char kNumberMarker = '7';

constexpr std::string_view kSensitiveWords[] = {"password", "token",  "secret", "code",  "key",
                                                "authorization", "ticket", "refresh", "access", "email",
                                                "name",     "phone",  "cookie", "captcha"};
constexpr std::string_view kKeyWords[] = {"code", "token", "bearer", "secret", "password"};
constexpr std::string_view kPlainKeys[] = {"status", "seq", "data", "items", "ok", "level", "n", "x"};
constexpr std::string_view kSeparators = " \t\n\r\v\f";
constexpr std::string_view kJsonSpaces = " \t\n\r";

// Printable ASCII as it is, every other byte as \xNN, so that the report shows what was there.
std::string visible(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
      continue;
    }
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
    out += escape;
  }
  return out;
}

[[noreturn]] void broken(const char* promise, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "broken: %s\ninput:  %s\noutput: %s\n", promise, visible(input).c_str(), visible(output).c_str());
  std::abort();
}

// A 7 in the hexadecimal digits of a key's \u escape (`pass\u0077ord`) is no secret.
bool holds_secret(std::string_view text) {
  if (text.find(kMarker) != std::string_view::npos) return true;
  for (std::size_t at = text.find(kNumberMarker); at != std::string_view::npos; at = text.find(kNumberMarker, at + 1)) {
    const std::size_t escape = text.rfind("\\u", at);
    if (escape == std::string_view::npos || at - escape > 5) return true;
  }
  return false;
}

// The sensitive-word test as written in the rules: the ASCII lower-case form contains a word.
bool sensitive_by_definition(std::string_view key) {
  std::string lower(key);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (std::string_view word : kSensitiveWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Builds one input from the fuzzer's bytes.
class Planter {
 public:
  Planter(FuzzedDataProvider& in, bool tame) : in_(in), tame_(tame) {}

  // Fuzzed bytes without the markers (nor the controls that JSON writes with a 7, "\u0007");
  // in a word, no separators either; tame, no quote or backslash; `except` lists more bytes
  // to leave out.
  std::string filler(std::size_t most, bool word, std::string_view except = {}) {
    std::string out;
    for (char c : in_.ConsumeRandomLengthString(most)) {
      if (c == kMarker || c == kNumberMarker || c == '\x07' || c == '\x17') continue;
      if (except.find(c) != std::string_view::npos) continue;
      if (word && kSeparators.find(c) != std::string_view::npos) continue;
      if (tame_ && (c == '"' || c == '\\')) continue;
      out += c;
    }
    return out;
  }

  // A JSON text, control bytes escaped, invalid UTF-8 replaced.
  static std::string quoted(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
  }

  std::string secret(bool word, std::string_view except = {}) {
    return std::string(1, kMarker) + filler(12, word, except) + kMarker;
  }

  std::string cased(std::string_view word) {
    std::string out(word);
    for (char& c : out)
      if (in_.ConsumeBool()) c = char(c - 'a' + 'A');
    return out;
  }

  // A key as JSON may write it: some of its letters as \u escapes, in either case of hex.
  // Escapes already there stay as they are.
  std::string escaped_letters(std::string_view key) {
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
      const char c = key[i];
      if (c == '\\') {
        const std::size_t length = i + 1 < key.size() && key[i + 1] == 'u' ? 6 : 2;
        out += key.substr(i, length);
        i += length - 1;
        continue;
      }
      if (!std::isalpha(static_cast<unsigned char>(c)) || !in_.ConsumeBool()) {
        out += c;
        continue;
      }
      char escape[7];
      std::snprintf(escape, sizeof escape, in_.ConsumeBool() ? "\\u%04x" : "\\u%04X", static_cast<unsigned>(c));
      out += escape;
    }
    return out;
  }

  // `text` quoted inside a JSON text as often as `level` says: once gives \"…\", twice \\\"…\\\".
  static std::string quoted_inside(std::string text, int level) {
    for (int i = 0; i < level; ++i) {
      std::string escaped;
      json::append_escaped(escaped, text);
      text = std::move(escaped);
    }
    return text;
  }

  template <std::size_t N>
  std::string_view pick(const std::string_view (&words)[N]) {
    return words[in_.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
  }

  std::string some_of(std::string_view chars, std::size_t least, std::size_t most) {
    std::string out;
    const auto n = in_.ConsumeIntegralInRange<std::size_t>(least, most);
    for (std::size_t i = 0; i < n; ++i) out += chars[in_.ConsumeIntegralInRange<std::size_t>(0, chars.size() - 1)];
    return out;
  }

  std::string separators() { return some_of(kSeparators, 1, 2); }

  // A key that holds a sensitive word, with fuzzed bytes around it (no ":" or "=", which
  // would end the key early).
  std::string sensitive_key() { return filler(4, true, ":=") + cased(pick(kSensitiveWords)) + filler(4, true, ":="); }

  // "password:", "Token ", "code=": a key word, then its value.
  std::string key_word_form() {
    std::string out = cased(pick(kKeyWords)) + some_of(":=", 0, 2);
    if (in_.ConsumeBool()) out += separators() + some_of(":=", 1, 2);
    return out + separators() + filler(6, true) + secret(true) + filler(6, true);
  }

  // "Authorization: Bearer …", "Proxy-Authorization: basic …", "authorization=Basic …".
  std::string scheme_form() {
    const std::string scheme = cased(in_.ConsumeBool() ? "basic" : "bearer");
    std::string out = sensitive_key() + some_of(":=", 1, 2);
    out += in_.ConsumeBool() ? separators() + scheme : scheme;
    return out + separators() + secret(true) + filler(6, true);
  }

  // "refreshToken=…", `"token":…`, "userName:…".
  std::string joined_form() {
    std::string key = sensitive_key();
    if (in_.ConsumeBool()) key = "\"" + key + "\"";
    return filler(4, true, ":=") + key + some_of(":=", 1, 2) + secret(true) + filler(6, true);
  }

  std::string web_token_form() { return "eyJ" + filler(6, true) + secret(true) + filler(6, true); }

  std::string email_form() { return filler(8, true) + secret(true) + "@" + filler(8, true); }

  // A JSON value that holds secrets only: text, number, object or array.
  std::string secret_value(int depth) {
    switch (depth > 2 ? 0 : in_.ConsumeIntegralInRange(0, 3)) {
      case 0: return quoted(secret(false));
      case 1: {
        std::string number = (in_.ConsumeBool() ? "-" : "") + std::string(1 + in_.ConsumeIntegralInRange(0, 3), '7');
        if (in_.ConsumeBool()) number += ".7";
        if (in_.ConsumeBool()) number += "e7";
        return number;
      }
      case 2: {
        std::string object = "{";
        const int members = in_.ConsumeIntegralInRange(1, 3);
        for (int i = 0; i < members; ++i)
          object += (i ? ", " : "") + quoted(filler(6, true)) + ": " + secret_value(depth + 1);
        return object + "}";
      }
      default: {
        std::string array = "[";
        const int items = in_.ConsumeIntegralInRange(1, 3);
        for (int i = 0; i < items; ++i) array += (i ? "," : "") + secret_value(depth + 1);
        return array + "]";
      }
    }
  }

  // `"password": "…"` and the other values of a quoted sensitive key, the key perhaps with
  // escapes, all of it perhaps quoted inside JSON once or twice; `last` allows a value cut
  // short by the end of the text.
  std::string quoted_form(bool last) {
    std::string key = filler(4, true, "{}[]") + cased(pick(kSensitiveWords)) + filler(4, true, "{}[]");
    if (in_.ConsumeBool()) key = escaped_letters(key);
    // Quoted inside JSON, white space other than the space becomes an escape (\n), which no
    // writer of JSON puts around a colon.
    const int level = in_.ConsumeIntegralInRange(0, 2);
    const std::string_view spaces = level == 0 ? kJsonSpaces : " ";
    const std::string colon = some_of(spaces, 0, 1) + ":" + some_of(spaces, 0, 2);
    std::string form;
    switch (in_.ConsumeIntegralInRange(0, last ? 2 : 1)) {
      case 0:
        form = "\"" + key + "\"" + colon + secret_value(0);
        if (in_.ConsumeBool()) form = "{" + form + "}";
        break;
      case 1:  // a bare word where JSON would have a value, perhaps one that begins with null
        form = "\"" + key + "\"" + colon + (in_.ConsumeBool() ? "null" : "") + secret(true, ",}]") +
               some_of(",}]", 1, 1);
        break;
      default:
        form = "\"" + key + "\"" + colon + "\"" + secret(false);
    }
    return quoted_inside(form, level);
  }

  // JSON without secrets, whose quoted texts hold quotes of their own and brackets.
  std::string plain_value(int depth) {
    switch (depth > 2 ? 0 : in_.ConsumeIntegralInRange(0, 3)) {
      case 0: return quoted(filler(4, false) + some_of("\"{}[]:,", 0, 2) + filler(4, false));
      case 1: return in_.ConsumeBool() ? "null" : "1";
      case 2: {
        std::string object = "{";
        const int members = in_.ConsumeIntegralInRange(0, 2);
        for (int i = 0; i < members; ++i)
          object += (i ? "," : "") + quoted(std::string(pick(kPlainKeys))) + ":" + plain_value(depth + 1);
        return object + "}";
      }
      default: {
        std::string array = "[";
        const int items = in_.ConsumeIntegralInRange(0, 2);
        for (int i = 0; i < items; ++i) array += (i ? "," : "") + plain_value(depth + 1);
        return array + "]";
      }
    }
  }

  // A member of JSON that hides nothing, quoted inside JSON up to twice: its key may be
  // sensitive, its value holds no secret, and the masking after it must still find its way.
  std::string fragment_form() {
    const std::string key(in_.ConsumeBool() ? pick(kSensitiveWords) : pick(kPlainKeys));
    return quoted_inside(quoted(key) + ":" + plain_value(0), in_.ConsumeIntegralInRange(0, 2));
  }

  // The text: fuzzed text and planted forms, joined by separators. In wild text a form may
  // stand as the value of a quoted sensitive key (`"Cookie": "token":…`), and one whose
  // secret is in its first word may be joined to that key (`"email":a@b.c`).
  std::string text() {
    std::string out = filler(16, false);
    const int parts = in_.ConsumeIntegralInRange(1, 6);
    for (int i = 0; i < parts; ++i) {
      out += (in_.ConsumeBool() ? "," : "") + separators();
      const bool last = i + 1 == parts;
      int form = in_.ConsumeIntegralInRange(0, tame_ ? 7 : 5);
      if (!tame_ && in_.ConsumeBool()) {
        out += "\"" + sensitive_key() + "\":";
        if (in_.ConsumeBool()) form = in_.ConsumeIntegralInRange(2, 4);
        else out += separators();
      }
      switch (form) {
        case 0: out += key_word_form(); break;
        case 1: out += scheme_form(); break;
        case 2: out += joined_form(); break;
        case 3: out += web_token_form(); break;
        case 4: out += email_form(); break;
        case 5: out += filler(16, false); break;
        case 6: out += fragment_form(); break;
        default: out += quoted_form(last);
      }
      if (last && tame_ && in_.ConsumeBool()) return out;  // a value cut short stays at the end
      out += separators() + filler(16, false);
    }
    return out;
  }

  // A JSON body: sensitive members hold secrets, at any depth, the others plain values or
  // more members. Members may repeat; white space is fuzzed.
  std::string body(int depth = 0) {
    const std::string space = some_of(kJsonSpaces, 0, 1);
    if (depth > 3 || in_.ConsumeIntegralInRange(0, 3) == 0) {
      switch (in_.ConsumeIntegralInRange(0, 3)) {
        case 0: return "null";
        case 1: return in_.ConsumeBool() ? "true" : "false";
        case 2: {
          std::string number = std::to_string(in_.ConsumeIntegral<std::int32_t>());
          std::replace(number.begin(), number.end(), kNumberMarker, '6');
          return number;
        }
        default: return quoted(filler(12, false));
      }
    }
    const bool array = in_.ConsumeBool();
    std::string out = array ? "[" : "{";
    const int members = in_.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < members; ++i) {
      if (i) out += "," + space;
      if (array) {
        out += body(depth + 1);
        continue;
      }
      if (in_.ConsumeBool()) {
        const std::string key = quoted(sensitive_key());
        out += (in_.ConsumeBool() ? escaped_letters(key) : key) + ":" + space;
        out += in_.ConsumeIntegralInRange(0, 5) == 0 ? "null" : secret_value(0);
      } else {
        out += "\"" + std::string(pick(kPlainKeys)) + "\":" + space + body(depth + 1);
      }
    }
    return out + (array ? "]" : "}");
  }

 private:
  FuzzedDataProvider& in_;
  bool tame_;
};

void check_mask_body(std::string_view body, const std::string& masked) {
  if (masked != kestrova_test::masked_whole(body)) broken("mask_body differs from masking the whole body", body, masked);
}

// Copies of `piece` joined by `separator` and put between `open` and `close`, until the whole
// passes what a masked body keeps, so that the cut falls somewhere inside a copy.
std::string past_the_cut(std::string_view piece, std::string_view open, std::string_view separator,
                         std::string_view close) {
  std::string out(open);
  const std::size_t copies = logs::kBodyLimitChars / (piece.size() + 1) + 2;
  for (std::size_t i = 0; i < copies; ++i) out.append(i ? separator : "").append(piece);
  return out.append(close);
}

// A masked body without its "…[N bytes]" mark, whose number is no secret.
std::string_view without_cut_mark(std::string_view masked) {
  const std::size_t mark = masked.rfind("\xE2\x80\xA6[");
  return mark == std::string_view::npos || !masked.ends_with(" bytes]") ? masked : masked.substr(0, mark);
}

void check_masked_text(std::string_view text) {
  const std::string masked = logs::mask_text(text);
  if (holds_secret(masked)) broken("mask_text leaves a planted secret", text, masked);
  // Read as a body that is not JSON, the text is masked the same way.
  if (!json::parse(text, json::Repeated::keep)) {
    const std::string body = logs::mask_body(text);
    if (holds_secret(without_cut_mark(body))) broken("mask_body leaves a planted secret", text, body);
    check_mask_body(text, body);
    const std::string longer = past_the_cut(text, "", " ", "");
    check_mask_body(longer, logs::mask_body(longer));
  }
}

void check_body(std::string_view body, std::size_t cut) {
  const std::string masked = logs::mask_body(body);
  check_mask_body(body, masked);
  const std::string_view kept = without_cut_mark(masked);
  if (holds_secret(kept)) broken("mask_body leaves a planted secret", body, masked);
  if (kept.size() == masked.size() && !json::parse(masked, json::Repeated::keep))
    broken("a masked JSON body is not JSON", body, masked);
  const std::string longer = past_the_cut(body, "[", ",", "]");
  check_mask_body(longer, logs::mask_body(longer));
  // Cut short, a body is masked as text.
  const std::string_view part = body.substr(0, cut);
  const std::string masked_part = logs::mask_body(part);
  if (holds_secret(without_cut_mark(masked_part))) broken("a body cut short leaves a planted secret", part, masked_part);
  check_mask_body(part, masked_part);
}

// Every call of this target's line check is one call site, whose cached order of fields must
// serve only events that match it.
klog::CallSite line_site;

void check_line(FuzzedDataProvider& in, const std::string& text) {
  constexpr std::string_view kNames[] = {"message", "ts", "level", "target", "error", "code", "n", "who", "data"};
  std::vector<std::string> names;
  std::vector<klog::Field> fields;
  const int count = in.ConsumeIntegralInRange(0, 5);
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    names.push_back(in.ConsumeBool() ? std::string(kNames[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)])
                                     : in.ConsumeRandomLengthString(6));
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: fields.emplace_back(names.back(), in.ConsumeIntegral<std::int64_t>()); break;
      case 1: fields.emplace_back(names.back(), in.ConsumeIntegral<std::uint64_t>()); break;
      case 2: fields.emplace_back(names.back(), in.ConsumeBool()); break;
      case 3: fields.emplace_back(names.back(), text); break;  // borrowed
      default: fields.emplace_back(names.back(), in.ConsumeRandomLengthString(24));  // kept
    }
  }
  const std::string target = in.ConsumeRandomLengthString(24);
  const auto level = static_cast<klog::Level>(in.ConsumeIntegralInRange(0, 4));
  const double time = in.ConsumeFloatingPoint<double>();
  const klog::Event event{level, target, text, fields, in.ConsumeBool() ? &line_site : nullptr};

  std::string line;
  logs::append_line(line, event, time);

  json::Value expected = json::Value::object();
  std::string message = text;
  for (const auto& field : fields) {
    if (const auto text = klog::text_of(field.value); text && field.name == "message") {
      message = std::string(*text);
      continue;
    }
    const auto [name, value] = logs::mask_entry(field.name, field.value);
    std::visit([&, n = std::string(name)](const auto& v) { expected[n] = json::Value(v); }, value);
  }
  expected["ts"] = logs::iso(time);
  expected["level"] = klog::level_name(level);
  expected["target"] = target;
  expected["message"] = logs::mask_text(message);
  const std::string plain = json::dump(json::sorted(expected));
  if (line != plain) broken("the log line differs from the line built the plain way", plain, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
    case 1: {
      Planter planter(in, in.ConsumeBool());
      const std::string text = planter.text();
      check_masked_text(text);
      check_line(in, text);
      break;
    }
    default: {
      Planter planter(in, true);
      const std::string body = planter.body();
      check_body(body, in.ConsumeIntegralInRange<std::size_t>(0, body.size()));
    }
  }
  const std::string key = in.ConsumeRemainingBytesAsString();
  if (logs::is_sensitive(key) != sensitive_by_definition(key)) broken("is_sensitive differs from its definition", key, "");
  return 0;
}
