// Text from bytes that may not be UTF-8 (file contents, command output, the environment,
// bodies received): every invalid sequence becomes U+FFFD instead of being refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova_core {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one replacement for each
// maximal invalid part; valid input comes back unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

// Whether `bytes` are valid UTF-8 (which `replace_invalid_utf8` gives back unchanged).
bool is_valid_utf8(std::string_view bytes);

// How many bytes the well-formed UTF-8 sequence that begins at `at` takes (1 for ASCII); 0
// when what begins there is not one (a stray byte, an overlong form, a surrogate, a sequence
// cut short). `at` is inside `bytes`.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

}  // namespace kestrova_core
