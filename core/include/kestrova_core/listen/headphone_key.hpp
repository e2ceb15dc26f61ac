// The key that names a pair of headphones toward the service.
//
// A device identifier that holds a Bluetooth address is keyed by that address alone, so the
// same headphones get the same key whichever way the address is written (a4-83-e7-12-34-56 or
// A4:83:E7:12:34:56) and whatever follows it; any other identifier is keyed whole.
#pragma once

#include <string>
#include <string_view>

namespace kestrova_core::listen {

// 64 lower-case hexadecimal characters: the SHA-256 digest of the identifier's first Bluetooth
// address run (its 12 hexadecimal digits in upper case), or of the whole identifier when it is
// 16 bytes or shorter or holds no such run.
std::string headphone_key(std::string_view identifier);

// The hexadecimal digits of a text, in order, upper-cased.
std::string hex_digits(std::string_view text);

}  // namespace kestrova_core::listen
