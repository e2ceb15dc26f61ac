#include "kestrova_app/logs/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace kestrova_app::logs {
namespace {

// Lines up to this size, line feed included, are copied to be written in one piece.
constexpr std::size_t kCopiedLineBytes = 4096;

kestrova_core::Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return kestrova_core::Error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

}  // namespace

RotatingFile::RotatingFile(std::filesystem::path folder, std::uint64_t limit, std::size_t keep)
    : folder_(std::move(folder)), limit_(limit), keep_(std::max<std::size_t>(keep, 1)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

RotatingFile::RotatingFile(RotatingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      limit_(other.limit_),
      keep_(other.keep_),
      size_(other.size_),
      fd_(std::exchange(other.fd_, -1)) {}

std::filesystem::path RotatingFile::numbered(std::size_t n) const {
  std::string name(kLogFileName);
  if (n != 0) name += "." + std::to_string(n);
  return folder_ / name;
}

kestrova_core::Result<void> RotatingFile::reopen() {
  const auto path = numbered(0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error("opening", path, errno));
  struct stat info {};
  const std::uint64_t size = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = size;
  return {};
}

void RotatingFile::shift() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ignored;
  std::filesystem::remove(numbered(keep_ - 1), ignored);
  for (std::size_t n = keep_ - 1; n >= 1; --n) std::filesystem::rename(numbered(n - 1), numbered(n), ignored);
}

kestrova_core::Result<void> RotatingFile::line(std::string_view text) {
  if (fd_ < 0) {
    if (auto opened = reopen(); !opened) return opened;
  }
  if (size_ != 0 && size_ + text.size() + 1 > limit_) {
    shift();
    if (auto opened = reopen(); !opened) return opened;
  }
  // The text and its line feed go out in one request, so a line is never split by another
  // writer of the same file: most lines as a copy with the line feed (a plain write costs the
  // kernel less than a gathering one), longer ones gathered from their two parts.
  char newline = '\n';
  const std::size_t total = text.size() + 1;
  ssize_t n;
  if (total <= kCopiedLineBytes) {
    char copy[kCopiedLineBytes];
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = newline;
    do n = ::write(fd_, copy, total);
    while (n < 0 && errno == EINTR);
  } else {
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&newline, 1}};
    do n = ::writev(fd_, parts, 2);
    while (n < 0 && errno == EINTR);
  }
  if (n < 0) return std::unexpected(io_error("writing", numbered(0), errno));
  // A short write (a nearly full disk) is finished piece by piece.
  for (auto written = static_cast<std::size_t>(n); written < total; written += static_cast<std::size_t>(n)) {
    const bool in_text = written < text.size();
    n = ::write(fd_, in_text ? text.data() + written : &newline, in_text ? text.size() - written : 1);
    if (n < 0 && errno == EINTR) n = 0;
    else if (n <= 0) return std::unexpected(io_error("writing", numbered(0), n < 0 ? errno : EIO));
  }
  size_ += total;
  return {};
}

}  // namespace kestrova_app::logs
