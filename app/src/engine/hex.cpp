/*
 * Turns bytes into hex text by handing them to the core library.
 */
#include "kestrova_app/engine/hex.hpp"

#include "kestrova_core/hex.hpp"

namespace kestrova_app::engine {

std::string hex_encode(std::span<const std::uint8_t> bytes) { return kestrova_core::to_hex(bytes); }

}  // namespace kestrova_app::engine
