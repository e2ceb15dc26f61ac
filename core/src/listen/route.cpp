/*
 * Sorts audio outputs into routes and turns heard playback into JSON event data. Names are
 * lowercased through ICU, then searched for fixed substrings or cut into words. `classify`
 * combines the transport with the name, using `airpods` to recognise a model, and `event_data`
 * runs the same recogniser on the stored name. Nothing here keeps state between calls.
 */
#include "kestrova_core/listen/route.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kestrova_core::listen {
namespace {

bool has_word(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::string_view route_text(std::optional<Route> route) {
  if (!route) return "other";
  switch (*route) {
    case Route::airpods: return "airpods";
    case Route::headphones: return "headphones";
    case Route::bluetooth: return "bluetooth";
    case Route::speaker: return "speaker";
    case Route::other: return "other";
  }
  // Reached only when the stored value matches no enumerator.
  return "other";
}

bool Heard::headphones() const {
  return route == Route::airpods || route == Route::headphones || route == Route::bluetooth;
}

json::Value Heard::event_data() const {
  json::Value data = json::Value::object();
  if (route == Route::airpods) {
    // A missing name is searched as empty text, which matches nothing, so "model" is left out
    // rather than written as null.
    if (auto name = airpods(this->name.value_or(""))) data["model"] = name->model;
  }
  data["route"] = route_text(route);
  return json::sorted(data);
}

bool contains(std::string_view pattern, std::string_view text) {
  return text.find(pattern) != std::string_view::npos;
}

std::string lower(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  const auto* data = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = std::int32_t(name.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // `U8_NEXT` moves `i` past the whole sequence and gives a negative `c` for ill-formed bytes,
    // which then separate words like punctuation.
    U8_NEXT(data, i, length, c);
    if (c >= 0 && u_isalnum(c)) {
      word.append(name.substr(std::size_t(start), std::size_t(i - start)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be emptied before the next word
      // is collected.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::optional<AirPodsName> airpods(std::string_view name) {
  const std::string lowered = lower(name);
  if (!contains("airpods", lowered)) return std::nullopt;
  if (contains("max", lowered)) return AirPodsName{"AirPods Max", "AirPods Max"};
  // Tested before the generation digits, so "AirPods Pro 2" ends here and not at the "2" below.
  if (contains("pro", lowered)) return AirPodsName{"AirPods Pro", "AirPods Pro"};
  const auto words = name_words(lowered);
  // Digits must be whole words: "airpods (4)" gives the words "airpods" and "4", while "airpods
  // 42" matches none of these.
  if (has_word(words, "4")) return AirPodsName{"AirPods 4", "AirPods 4"};
  if (has_word(words, "3")) return AirPodsName{"AirPods", "AirPods 3"};
  if (has_word(words, "2")) return AirPodsName{"AirPods", "AirPods 2"};
  return std::nullopt;
}

std::pair<Route, std::optional<std::string>> classify(Transport transport, std::string_view name) {
  const std::string lowered = lower(name);
  switch (transport) {
    case Transport::builtin_headphones: return {Route::headphones, std::nullopt};
    case Transport::usb:
      if (contains("speaker", lowered) || contains("display", lowered))
        return {Route::speaker, std::nullopt};
      return {Route::headphones, std::nullopt};
    case Transport::speaker_or_display: return {Route::speaker, std::nullopt};
    case Transport::other: return {Route::other, std::nullopt};
    case Transport::bluetooth:
      if (!contains("airpods", lowered)) return {Route::bluetooth, std::nullopt};
      if (auto known = airpods(name)) return {Route::airpods, std::move(known->family)};
      // A name such as "My AirPods" shows no generation, yet still keeps the AirPods route.
      return {Route::airpods, std::string("AirPods")};
  }
  return {Route::other, std::nullopt};
}

}  // namespace kestrova_core::listen
