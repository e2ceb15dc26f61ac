// Atomic, durable replacement of a file.
//
// `vault::write` is how the program saves every state file (agent.json, monitor.json, the
// outbox's `seq` and sealed batches, a file vault): the bytes go to the target's name with
// ".new" appended (created owner-only, 0600), are flushed to the storage device, and the
// temporary file is renamed over the target; the folder is then flushed so the rename itself
// survives a power loss. A reader therefore finds the old content or the new, never a mix.
//
// Writers of the same target inside this process are serialised, so two threads saving one
// file never interleave in the shared ".new" file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova_core/error.hpp"

namespace kestrova_core::vault {

// The error of a target that has no parent folder (the root, or an empty path).
inline constexpr std::string_view kNoFolder = "No folder.";
// The error of a write that the system accepted with 0 bytes.
inline constexpr std::string_view kShortWrite = "failed to write whole buffer";
// Appended to the target's full name to form the temporary file.
inline constexpr std::string_view kTempSuffix = ".new";

// The whole content of a file, or the system error number (errno) of the failure, so that a
// caller can tell a missing file (ENOENT) from one it cannot read.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// Replaces `target` with `bytes`, creating its folder and missing ancestors first. On failure
// the target keeps its previous content; the error text is the system's (see
// `system_error_text`), or `kNoFolder` / `kShortWrite`. Success means the target holds
// `bytes`: once the rename is done, a failed flush of the folder is only logged as a warning.
Result<void> write(const std::filesystem::path& target, std::string_view bytes);

// Writes all of `bytes` to an open file, retrying writes interrupted by a signal; a write
// that accepts 0 bytes fails with `kShortWrite`, any other failure with the system's text.
Result<void> write_all(int fd, std::string_view bytes);

// The text of a system error number: its description and the number,
// "No such file or directory (os error 2)".
std::string system_error_text(int error_number);

}  // namespace kestrova_core::vault
