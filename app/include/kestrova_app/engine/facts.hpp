// The device facts the service is told, and the default headers built from them.
//
// The platform layer reads the raw facts; `system_facts` applies the fallbacks ("Mac" for an
// unknown model or name), and `default_headers` filters and cuts them into the headers every
// request carries:
//
//   Headers headers = default_headers(system_facts(source));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_core/os/facts.hpp"

namespace kestrova_app::engine {

using DeviceFacts = kestrova_core::os::DeviceFacts;

// The fallback of an unknown model or name.
inline constexpr std::string_view kUnknownMac = "Mac";
// Cuts, in characters: the name in headers and bodies, the model and OS version headers.
inline constexpr std::size_t kNameChars = 80;
inline constexpr std::size_t kModelChars = 64;
inline constexpr std::size_t kVersionChars = 128;

// The facts read now from `source`, an empty model or name replaced by "Mac"; the OS version
// stays empty when unknown.
DeviceFacts system_facts(const kestrova_core::os::FactsSource& source);

// Only the characters whose code is 32 to 126, in their order.
std::string sanitize_header(std::string_view text);

// The first `count` characters (code points) of a UTF-8 text; invalid bytes count as one each.
std::string first_chars(std::string_view text, std::size_t count);

// Percent-encoding of the device name: ASCII letters, digits and !'()*-._~ stay, every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string encode_name(std::string_view name);

// X-APP, X-CLIENT-VERSION, X-APP-BUILD, X-DEVICE-MODEL, X-OPERATING-SYSTEM, X-SYSTEM-VERSION
// and X-DEVICE-NAME, in this order; a header whose value comes out empty is left out.
std::vector<std::pair<std::string, std::string>> default_headers(const DeviceFacts& facts);

// The database name of the system's time zone; "UTC" when it has none.
std::string zone_name();

}  // namespace kestrova_app::engine
