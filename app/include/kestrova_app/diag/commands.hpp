// The page's diagnostics commands.
//
// The dispatcher decodes each command's JSON arguments and calls these on the main thread;
// they answer nothing and never fail.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrova_app::diag {

// Limits, in characters, on what the page hands over.
inline constexpr std::size_t kPageLogChars = 2048;
inline constexpr std::size_t kPageKindChars = 128;
inline constexpr std::size_t kPageMessageChars = 4096;
inline constexpr std::size_t kPageStackChars = 16384;

// `diagnostics_log`: one line of the page's, cut to 2048 characters, logged under the target
// "window" at warn for exactly "warn", error for exactly "error", and info otherwise.
void diagnostics_log(std::string_view level, std::string_view message);

// `diagnostics_report`: one of the page's exceptions, cut to its limits, reported with the
// origin "window".
void diagnostics_report(std::string_view kind, std::string_view message, std::optional<std::string_view> stack,
                        bool critical);

// `diagnostics_set`: the page's diagnostics switch.
void diagnostics_set(bool enabled);

}  // namespace kestrova_app::diag
