// Bytes as lower-case hexadecimal text (random identifiers, report event ids).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestrova_app::engine {

// Two lower-case digits per byte, high nibble first, no separator.
std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace kestrova_app::engine
