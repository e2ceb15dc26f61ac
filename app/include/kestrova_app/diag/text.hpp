// Bounding texts by characters.
//
// Diagnostics bound every text the page or an error chain hands them; a character here is
// one Unicode scalar value, so a cut never splits a multi-byte character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova_app::diag {

// The first `limit` characters of `text` (all of it when it is shorter); always a prefix of
// the input and never a split character.
std::string truncate_chars(std::string_view text, std::size_t limit);

// Number of characters (Unicode scalar values) in a UTF-8 text.
std::size_t count_chars(std::string_view text);

// A copy with the ASCII letters A-Z lower-cased and every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace kestrova_app::diag
