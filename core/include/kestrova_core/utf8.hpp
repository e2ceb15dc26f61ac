// Text from bytes that may not be UTF-8 (file contents, command output, the environment,
// bodies received): every invalid sequence becomes U+FFFD instead of being refused.
#pragma once

#include <string>
#include <string_view>

namespace kestrova_core {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one replacement for each
// maximal invalid part; valid input comes back unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

// Whether `bytes` are valid UTF-8 (which `replace_invalid_utf8` gives back unchanged).
bool is_valid_utf8(std::string_view bytes);

}  // namespace kestrova_core
