#include "kestrova_core/vault/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "kestrova_core/log.hpp"

namespace kestrova_core::vault {
namespace {

constexpr std::string_view kTarget = "kestrova_core::vault";

// The temporary file, and so a new target, is readable and writable by its owner only.
constexpr mode_t kTempMode = 0600;

// One mutex per target path, kept only while some thread writes that target.
class TargetLocks {
 public:
  struct Entry {
    std::mutex mutex;
    int users = 0;
  };

  Entry& acquire(const std::string& key) {
    Entry* entry;
    {
      std::lock_guard lock(table_lock_);
      entry = &table_[key];  // node-based map: the entry stays put while others come and go
      ++entry->users;
    }
    entry->mutex.lock();
    return *entry;
  }

  void release(const std::string& key, Entry& entry) {
    entry.mutex.unlock();
    std::lock_guard lock(table_lock_);
    if (--entry.users == 0) table_.erase(key);
  }

 private:
  std::mutex table_lock_;
  std::unordered_map<std::string, Entry> table_;
};

TargetLocks& target_locks() {
  static auto* locks = new TargetLocks;  // never destroyed: writers may run while the process exits
  return *locks;
}

class TargetGuard {
 public:
  explicit TargetGuard(std::string key)
      : key_(std::move(key)), entry_(target_locks().acquire(key_)) {}
  ~TargetGuard() { target_locks().release(key_, entry_); }
  TargetGuard(const TargetGuard&) = delete;
  TargetGuard& operator=(const TargetGuard&) = delete;

 private:
  std::string key_;
  TargetLocks::Entry& entry_;
};

std::unexpected<Error> fail_errno(int error_number) {
  return fail(system_error_text(error_number));
}

Result<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  auto synced = sync_fd(fd);
  ::close(fd);
  return synced;
}

// Steps after the temporary file is open; the caller closes nothing, this does.
Result<void> fill_and_rename(int fd, const std::filesystem::path& temp,
                             const std::filesystem::path& target, std::string_view bytes) {
  auto done = write_all(fd, bytes);
  if (done) done = sync_fd(fd);
  if (!done) {
    ::close(fd);
    return done;
  }
  if (::close(fd) != 0) return fail_errno(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail_errno(errno);
  return {};
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return fail(std::string(kShortWrite));
    bytes.remove_prefix(std::size_t(n));
  }
  return {};
}

std::string system_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(std::size_t(info.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      return std::unexpected(error_number);
    }
    if (n == 0) break;
    bytes.append(chunk, std::size_t(n));
  }
  ::close(fd);
  return bytes;
}

Result<void> write(const std::filesystem::path& target, std::string_view bytes) {
  if (target.empty() || !target.has_filename()) return fail(std::string(kNoFolder));
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail_errno(ec.value());

  std::filesystem::path temp = target;
  temp += kTempSuffix;
  const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  TargetGuard guard((ec ? target : absolute).lexically_normal().string());

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kTempMode);
  if (fd < 0) return fail_errno(errno);
  if (auto replaced = fill_and_rename(fd, temp, target, bytes); !replaced) return replaced;
  // The target holds the new content from here on: a caller told otherwise would judge wrongly
  // whether it saved (the outbox would drop a line whose number is already stored). Only the
  // rename's survival of a power loss is in doubt.
  if (auto synced = sync_folder(folder); !synced)
    KLOG_WARN(kTarget, "folder not flushed after replacing a file", {"path", target.string()},
              {"error", synced.error().to_string()});
  return {};
}

}  // namespace kestrova_core::vault
