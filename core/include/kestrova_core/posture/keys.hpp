// The key under which the service keeps a member's posture calibration for one pair of
// headphones.
//
// `pair_key` hashes the member's identifier together with the headphones' Bluetooth address
// (found by `bt_address` at the start of the output device's identifier) or, without one,
// the headphones' name. The same member with the same headphones always gets the same key,
// on every machine and in every locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova_core::posture {

// The Bluetooth address at the start of a device identifier, normalised to six upper-case
// pairs joined by colons ("A4:83:E7:12:34:56"). The pairs may be joined by ":" or "-", and a
// hexadecimal digit may not follow them. None when there is no such address.
std::optional<std::string> bt_address(std::string_view text);

// 64 lower-case hexadecimal characters naming the pairing of `user` with the headphones whose
// device identifier is `address_source` and whose name is `name`: the address when the
// identifier holds one, else the name. None without either. The user identifier is
// lower-cased by Unicode's own rules, never by the system locale.
std::optional<std::string> pair_key(std::string_view user,
                                    std::optional<std::string_view> address_source,
                                    std::optional<std::string_view> name);

}  // namespace kestrova_core::posture
