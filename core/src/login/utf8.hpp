// Text from bytes that may not be UTF-8, for the texts the login module writes and reads.
#pragma once

#include "kestrova_core/utf8.hpp"

namespace kestrova_core::login::detail {

using kestrova_core::replace_invalid_utf8;

}  // namespace kestrova_core::login::detail
