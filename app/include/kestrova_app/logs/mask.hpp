// Masking of secrets and personal data before anything reaches the log file.
//
// Tokens, passwords, pairing codes, captcha tokens, cookies, e-mail addresses, names and
// phone numbers never land on disk in the clear. The rules are coarse on purpose: a whole
// token, header value or JSON value becomes "***", never a part of it. The log line masks
// its message and text fields with `mask_text`; the HTTP exchange log masks headers with
// `mask_header` and bodies with `mask_body` (logs/body.hpp), which builds on these.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kestrova_core/json.hpp"
#include "kestrova_core/log.hpp"

namespace kestrova_app::logs {

// The one replacement these rules write.
inline constexpr std::string_view kMask = "***";

// Whether a key names something secret or personal: its ASCII lower-case form contains
// "password", "token", "secret", "code", "key", "authorization", "ticket", "refresh",
// "access", "email", "name", "phone", "cookie" or "captcha".
bool is_sensitive(std::string_view key);

// "***" for a header whose name is sensitive, else the value unchanged.
std::string mask_header(std::string_view name, std::string_view value);

// Masks free text token by token; every whitespace character of the input stays where it
// was. A token becomes "***" when it follows a key word ("code", "token", "bearer", "secret",
// "password", with any trailing ":" or "="; a lone separator between the two is kept), begins
// with "eyJ", holds "@", or joins a sensitive key to a value with ":" or "=". The credentials
// after the Basic scheme of a sensitive key ("Authorization: Basic …") go too. Besides, the
// value of every quoted sensitive key followed by a colon (`"password": "hunter 2"`, JSON
// inside a message or cut short, JSON quoted inside a text once or more as `\"password\":`
// or `\\\"password\\\":`, a key written with escapes as `pass\u0077ord`) becomes the quoted
// text "***", white space inside it included, and the quoted texts inside the value are
// stepped over at their own level of quoting; null alone stays; a bare word counts as a value
// only where JSON could have one (a number, true, false, or a word before ",", "}", "]" or the
// end), so `member "name": expected a text` stays readable. Quoted values only add to what is
// masked: a token that the rules above mask is masked whole even when a quoted value lies
// inside it (`"Cookie": "token":hunter2` gives `"Cookie": ***`).
std::string mask_text(std::string_view text);

// `mask_text(text)`, or a prefix of it that holds more than `chars` characters: the masking
// stops soon after that many characters are written, having looked only as far into the text
// as they and the values they touch reach.
std::string mask_text_prefix(std::string_view text, std::size_t chars);

// The most bytes the masked form of one byte of text takes, escaped as JSON: a one-byte value
// of a quoted key becomes "***" in escaped quotes.
inline constexpr std::size_t kMaskedBytesPerByte = 7;

// Writes `mask_text(text)` at `out` as the inside of a JSON string, escaped exactly as
// `json::dump` would write it, mostly in one pass over the text, and returns the end of what
// it wrote. `out` has room for `kMaskedBytesPerByte` bytes for each byte of `text`.
char* write_masked_json(char* out, std::string_view text);

// Replaces, at any depth, the non-null value of every member whose key is sensitive by the
// text "***". Other texts are left as they are.
void mask_json(kestrova_core::json::Value& value);

// One field of a log line: the name is kept, a text value goes through `mask_text`, numbers
// and booleans are copied.
std::pair<std::string_view, kestrova_core::log::Field::Value> mask_entry(
    std::string_view name, const kestrova_core::log::Field::Value& value);

}  // namespace kestrova_app::logs
