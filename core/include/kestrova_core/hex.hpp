// Bytes as lower-case hexadecimal text: the posture pairing key, the headphone key and the
// outbox's batch names are all written this way.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestrova_core {

// Two lower-case digits per byte, in order, no separator; no bytes give the empty text.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace kestrova_core
