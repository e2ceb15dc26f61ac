#include "kestrova_app/updater/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fd.hpp"
#include "kestrova_core/os/bundle.hpp"

namespace kestrova_app::updater {
namespace {

namespace fs = std::filesystem;
using detail::Fd;
using kestrova_core::fail;
using kestrova_core::Result;

constexpr int kLevelsAboveExecutable = 3;
constexpr std::string_view kStagingTemplate = ".kestrova-update-XXXXXX";
constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kProbeMode = 0600;

std::string system_error(int error) { return std::strerror(error); }

bool is_permission_error(int error) { return error == EACCES || error == EPERM || error == EROFS; }

std::string needs_administrator(const fs::path& what, int error) {
  return "this update needs an administrator: " + what.string() + " cannot be changed by this user (" +
         system_error(error) + ")";
}

bool create_probe(const fs::path& probe) {
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kProbeMode);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Flushes the folder `path` itself; errors are of no use once the change they follow is made.
void flush_folder(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

Fd open_folder(int at, const char* name) {
  return Fd(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// What a tree removal could not remove: how many entries, and why the first one stayed.
struct Leftovers {
  int count = 0;
  int first_error = 0;
  void add(int error) {
    if (count++ == 0) first_error = error;
  }
};

// One folder on the way down a tree being removed: its name in the folder above, its identity
// (to know the folder above again on the way up) and the folders in it still to be removed.
struct Level {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::string> folders;
};

bool is_folder(int at, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info{};
  return fstatat(at, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Removes every entry of the open folder `folder` that is not a folder (links included, never
// followed) and answers the folder as a level whose sub-folders are still to be removed.
Level clear_files(const Fd& folder, std::string name, Leftovers& leftovers) {
  Level level;
  level.name = std::move(name);
  struct stat info{};
  if (fstat(folder.get(), &info) == 0) {
    level.device = info.st_dev;
    level.inode = info.st_ino;
  }
  const int listing = dup(folder.get());
  DIR* stream = listing < 0 ? nullptr : fdopendir(listing);
  if (!stream) {
    leftovers.add(errno);
    if (listing >= 0) close(listing);
    return level;
  }
  // Names are taken first and removed after, so the listing never changes under the reader.
  std::vector<std::string> files;
  errno = 0;
  while (const dirent* entry = readdir(stream)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..")
      (is_folder(folder.get(), *entry) ? level.folders : files).emplace_back(entry_name);
    errno = 0;
  }
  if (errno != 0) leftovers.add(errno);
  closedir(stream);
  for (const auto& file : files)
    if (unlinkat(folder.get(), file.c_str(), 0) != 0 && errno != ENOENT) leftovers.add(errno);
  return level;
}

}  // namespace

std::optional<fs::path> bundle_of(const fs::path& executable) {
  fs::path bundle = executable;
  for (int level = 0; level < kLevelsAboveExecutable; ++level) {
    if (!bundle.has_relative_path()) return std::nullopt;
    bundle = bundle.parent_path();
  }
  if (!bundle.has_relative_path() || !kestrova_core::os::is_app_name(bundle.filename().string())) return std::nullopt;
  return bundle;
}

bool probe_writable(const fs::path& folder) {
  const fs::path probe = folder / kProbeName;
  if (!create_probe(probe)) {
    // A probe left behind by an earlier run that could not remove it; a link, or anything
    // else that is not a plain file, fails the probe as it stands.
    struct stat info{};
    if (errno != EEXIST || lstat(probe.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (unlink(probe.c_str()) != 0 || !create_probe(probe)) return false;
  }
  return unlink(probe.c_str()) == 0;
}

Result<Staging> Staging::create(const fs::path& bundle) {
  const fs::path parent = bundle.parent_path();
  std::string name = (parent / kStagingTemplate).string();
  if (!mkdtemp(name.data())) {
    const int error = errno;
    if (is_permission_error(error)) return fail(needs_administrator(parent, error));
    return fail("making a staging folder beside " + bundle.string() + ": " + system_error(error));
  }
  Staging staging{fs::path(name)};
  if (mkdir(staging.unpacked().c_str(), kPrivateFolder) != 0)
    return fail("making a staging folder beside " + bundle.string() + ": " + system_error(errno));
  return staging;
}

Staging::Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})) {}

Staging::~Staging() { (void)remove(); }

Result<void> Staging::remove() {
  if (path_.empty()) return {};
  auto removed = remove_tree(path_);
  path_.clear();
  return removed;
}

Result<fs::path> unpacked_bundle(const fs::path& unpacked, const fs::path& executable) {
  std::error_code error;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(unpacked, error), end; !error && it != end; it.increment(error))
    entries.push_back(it->path());
  if (error) return fail("reading the unpacked update: " + error.message());
  if (entries.size() != 1)
    return fail("the update must hold exactly one application bundle; it holds " + std::to_string(entries.size()) +
                " entries at its top");
  const fs::path& bundle = entries.front();
  struct stat info{};
  if (lstat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      !kestrova_core::os::is_app_name(bundle.filename().string()))
    return fail("the update's " + bundle.filename().string() + " is not an application bundle folder");
  const fs::path program = bundle / executable;
  if (lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
    return fail("the update's bundle has no executable " + executable.string());
  return bundle;
}

Result<void> swap_bundle(const fs::path& fresh, const fs::path& bundle) {
  const int fd = open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("opening the unpacked update: " + system_error(errno));
  // The new files reach the disk before the bundle's path can name them.
  const bool flushed = syncfs(fd) == 0;
  const int flush_error = errno;
  close(fd);
  if (!flushed) return fail("flushing the unpacked update: " + system_error(flush_error));

  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
    const int error = errno;
    if (is_permission_error(error)) return fail(needs_administrator(bundle, error));
    if (error == EINVAL)
      return fail("the file system that holds " + bundle.string() + " cannot exchange two folders in one step");
    return fail("exchanging the bundle: " + system_error(error));
  }
  flush_folder(bundle.parent_path());
  flush_folder(fresh.parent_path());
  return {};
}

Result<void> remove_tree(const fs::path& path) {
  const fs::path target = path.has_filename() ? path : path.parent_path();
  const std::string name = target.filename().string();
  const std::string where = "removing " + path.string() + ": ";
  const fs::path holder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const Fd above(open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (above.get() < 0) return errno == ENOENT ? Result<void>() : fail(where + system_error(errno));
  struct stat info{};
  if (fstatat(above.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<void>() : fail(where + system_error(errno));
  if (!S_ISDIR(info.st_mode)) {
    if (unlinkat(above.get(), name.c_str(), 0) != 0) return fail(where + system_error(errno));
    return {};
  }

  // Down and up the tree from open folder to open folder, never through a path: no depth and
  // no path length is too much, and only two folders are open at a time.
  Leftovers leftovers;
  Fd current = open_folder(above.get(), name.c_str());
  if (current.get() < 0) return fail(where + system_error(errno));
  std::vector<Level> levels;
  levels.push_back(clear_files(current, name, leftovers));
  while (!levels.empty()) {
    if (!levels.back().folders.empty()) {
      const std::string inner_name = std::move(levels.back().folders.back());
      levels.back().folders.pop_back();
      Fd inner = open_folder(current.get(), inner_name.c_str());
      if (inner.get() < 0) {
        leftovers.add(errno);
        continue;
      }
      levels.push_back(clear_files(inner, inner_name, leftovers));
      current = std::move(inner);
      continue;
    }
    const std::string emptied = std::move(levels.back().name);
    levels.pop_back();
    if (levels.empty()) {
      if (unlinkat(above.get(), emptied.c_str(), AT_REMOVEDIR) != 0) leftovers.add(errno);
      break;
    }
    // The folder above is reached through "..": it must still be the one that was entered,
    // or a folder moved meanwhile and the walk would go on somewhere else.
    Fd outer = open_folder(current.get(), "..");
    struct stat outer_info{};
    if (outer.get() < 0 || fstat(outer.get(), &outer_info) != 0 || outer_info.st_dev != levels.back().device ||
        outer_info.st_ino != levels.back().inode)
      return fail(where + "a folder inside it moved while it was removed");
    if (unlinkat(outer.get(), emptied.c_str(), AT_REMOVEDIR) != 0) leftovers.add(errno);
    current = std::move(outer);
  }
  if (leftovers.count > 0)
    return fail(where + std::to_string(leftovers.count) + " entries remain (" + system_error(leftovers.first_error) +
                ")");
  return {};
}

}  // namespace kestrova_app::updater
