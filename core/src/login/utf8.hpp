// Text from bytes that may not be UTF-8, for the texts the login module writes and reads.
#pragma once

#include <string>
#include <string_view>

namespace kestrova_core::login::detail {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one replacement for each
// maximal invalid part.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace kestrova_core::login::detail
