#include "kestrova_app/updater/install.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kestrova_core/os/bundle.hpp"

namespace kestrova_app::updater {
namespace {

namespace fs = std::filesystem;
using kestrova_core::fail;
using kestrova_core::Result;

constexpr int kLevelsAboveExecutable = 3;
constexpr std::string_view kStagingTemplate = ".kestrova-update-XXXXXX";
constexpr int kTreeDescriptors = 32;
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

thread_local int tree_failures = 0;
thread_local int first_tree_error = 0;

int remove_entry(const char* path, const struct stat*, int, FTW*) {
  if (::remove(path) != 0) {
    if (tree_failures++ == 0) first_tree_error = errno;
  }
  return 0;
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
  tree_failures = 0;
  first_tree_error = 0;
  if (nftw(path.c_str(), &remove_entry, kTreeDescriptors, FTW_PHYS | FTW_DEPTH) != 0 && errno != ENOENT)
    return fail("removing " + path.string() + ": " + system_error(errno));
  if (tree_failures > 0)
    return fail("removing " + path.string() + ": " + std::to_string(tree_failures) + " entries remain (" +
                system_error(first_tree_error) + ")");
  return {};
}

}  // namespace kestrova_app::updater
