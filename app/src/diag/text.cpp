#include "kestrova_app/diag/text.hpp"

#include <algorithm>

namespace kestrova_app::diag {
namespace {

// Byte length of the UTF-8 sequence that starts with `lead`. A stray continuation byte
// counts as a character of its own so that damaged input still moves forward.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Byte offset just past the first `limit` characters.
std::size_t prefix_bytes(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < limit && at < text.size(); ++n)
    at = std::min(text.size(), at + sequence_length(static_cast<unsigned char>(text[at])));
  return at;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t limit) {
  return std::string(text.substr(0, prefix_bytes(text, limit)));
}

std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kestrova_app::diag
