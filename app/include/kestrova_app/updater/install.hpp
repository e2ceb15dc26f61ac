// The application bundle on disk, and putting a new one in its place.
//
// The executable lives at <bundle>/Contents/MacOS/kestrova, the bundle being a folder named
// "*.app". An update is staged in a fresh hidden folder beside the bundle (so on the same
// file system), unpacked and checked there, and then exchanged with the installed bundle in
// one step: at every moment the bundle's path holds either the whole old version or the whole
// new one. The old version ends up in the staging folder, which is then removed.
//
//   auto staging = updater::Staging::create(bundle);         // fails for an administrator's bundle
//   ... download into staging->archive(), unpack into staging->unpacked() ...
//   auto fresh = updater::unpacked_bundle(staging->unpacked(), "Contents/MacOS/kestrova");
//   auto swapped = updater::swap_bundle(*fresh, bundle);
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrova_core/error.hpp"

namespace kestrova_app::updater {

// The hidden file whose creation tells whether the user may write a folder.
inline constexpr std::string_view kProbeName = ".kestrova-update-probe";

// The bundle of an executable: the folder three levels above it, when all three levels exist
// and its name has the extension "app"; otherwise nullopt.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

// Whether the current user can create and remove a file in `folder`: creates the probe file
// there (never through an existing link: a planted link fails the probe) and removes it. A
// regular file left by an earlier probe is removed first. A probe that cannot be removed stays
// and answers false. Never fails otherwise.
bool probe_writable(const std::filesystem::path& folder);

// A staging folder beside a bundle, removed with everything in it when the object goes.
class Staging {
 public:
  // Makes a new hidden folder beside `bundle`. A folder the user cannot write fails with a
  // text that says an administrator must install the update.
  static kestrova_core::Result<Staging> create(const std::filesystem::path& bundle);

  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();

  const std::filesystem::path& path() const { return path_; }
  // Where the archive is downloaded to.
  std::filesystem::path archive() const { return path_ / "update.tar.gz"; }
  // Where the archive is unpacked (made by `create`).
  std::filesystem::path unpacked() const { return path_ / "unpacked"; }

  // Removes the folder now; a failure leaves what could not be removed.
  kestrova_core::Result<void> remove();

 private:
  explicit Staging(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The bundle an update unpacked to: the one and only entry of `unpacked`, a folder (not a
// link) named "*.app" that holds `executable` (a path relative to the bundle) as a regular
// file its owner may run.
kestrova_core::Result<std::filesystem::path> unpacked_bundle(const std::filesystem::path& unpacked,
                                                             const std::filesystem::path& executable);

// Flushes the staged files to disk, exchanges `fresh` and `bundle` in one step and flushes the
// folders that hold them. Fails without changing anything when the file system cannot
// exchange folders or the user may not move the bundle.
kestrova_core::Result<void> swap_bundle(const std::filesystem::path& fresh, const std::filesystem::path& bundle);

// Removes `path` and everything below it, never following a link. The walk goes from open
// folder to open folder, so no depth or path length is too much for it. What cannot be
// removed stays and is counted in the error; a folder inside that moves away meanwhile stops
// the walk with an error.
kestrova_core::Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace kestrova_app::updater
