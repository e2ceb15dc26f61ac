// Unpacks an update archive (a gzip-compressed tar) into a folder, and nowhere else.
//
// Every entry is written below the folder through descriptors opened without following
// links, so nothing the archive holds can make a write land outside it. Refused, ending the
// unpacking with an error that names the entry: absolute names, ".." components, hard links,
// device files, FIFOs and sockets, symbolic links whose target is absolute or climbs out of
// the top folder they sit in, an entry that names a path twice or goes through a link or a
// file, an entry nested deeper than kDepthLimit (checked before anything of it is made), and
// archives past the `limits`: files that add up to more bytes, or more entries (the entry past
// the limit is refused before anything of it is made). Permission bits are kept for the owner,
// group and others only; owners, times and extended attributes are not.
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
// The most entries (files, folders and links) an update may hold. A release bundle holds a few
// dozen; a bound far above that still keeps a small archive of countless empty files from
// keeping the updater busy for minutes.
inline constexpr std::size_t kEntryLimit = 10'000;
// The deepest an entry may lie: this many names from the archive's top, its own included. A
// bundle needs a dozen at most; far deeper chains only make trees that path-based tools
// cannot reach.
inline constexpr std::size_t kDepthLimit = 64;

// What an update may hold at most.
struct Limits {
  std::uint64_t bytes = kExpandLimit;  // the contents of all its files together
  std::size_t entries = kEntryLimit;   // its entries, folders and links included
};

// Unpacks `archive` into the existing folder `into`. On failure, whatever was written stays
// in `into` for the caller to remove.
kestrova_core::Result<void> unpack(const std::filesystem::path& archive, const std::filesystem::path& into,
                                   Limits limits = {});

}  // namespace kestrova_app::updater
