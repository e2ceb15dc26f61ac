// Unpacks an update archive (a gzip-compressed tar) into a folder, and nowhere else.
//
// Every entry is written below the folder through descriptors opened without following
// links, so nothing the archive holds can make a write land outside it. Refused, ending the
// unpacking with an error that names the entry: absolute names, ".." components, hard links,
// device files, FIFOs and sockets, symbolic links whose target is absolute or climbs out of
// the top folder they sit in, an entry that names a path twice or goes through a link or a
// file, an entry nested deeper than kDepthLimit (checked before anything of it is made), and
// archives whose files add up to more than `limit` bytes. Permission bits are kept
// for the owner, group and others only; owners, times and extended attributes are not.
//
//   auto unpacked = updater::unpack(staging / "update.tar.gz", staging / "unpacked");
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "kestrova_core/error.hpp"

namespace kestrova_app::updater {

// The most an update may expand to: 1 GiB of file contents.
inline constexpr std::uint64_t kExpandLimit = 1ULL << 30;
// The deepest an entry may lie: this many names from the archive's top, its own included. A
// bundle needs a dozen at most; far deeper chains only make trees that path-based tools
// cannot reach.
inline constexpr std::size_t kDepthLimit = 64;

// Unpacks `archive` into the existing folder `into`. On failure, whatever was written stays
// in `into` for the caller to remove.
kestrova_core::Result<void> unpack(const std::filesystem::path& archive, const std::filesystem::path& into,
                                   std::uint64_t limit = kExpandLimit);

}  // namespace kestrova_app::updater
