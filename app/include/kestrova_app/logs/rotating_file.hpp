// The log file: `kestrova.log` in the log folder, moved aside into `kestrova.log.1` (the most
// recent) … `kestrova.log.<keep − 1>` before it would grow past its size limit.
//
// Not thread-safe by itself: the log layer calls it only under its file lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "kestrova_core/error.hpp"

namespace kestrova_app::logs {

inline constexpr std::string_view kLogFileName = "kestrova.log";

class RotatingFile {
 public:
  // A closed file in `folder`; `keep` counts `kestrova.log` itself and is at least 1.
  RotatingFile(std::filesystem::path folder, std::uint64_t limit, std::size_t keep);
  ~RotatingFile();
  RotatingFile(RotatingFile&& other) noexcept;
  RotatingFile& operator=(RotatingFile&&) = delete;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `text` and a line feed in one write. When the file holds something and the line
  // would take it past the limit, the numbered files shift up by one (the oldest is deleted;
  // failures to delete or rename are ignored) and a fresh file is opened first. While no file
  // is open (a reopen failed), only the reopen is tried again, nothing is shifted. A failed
  // write leaves the size as it was.
  kestrova_core::Result<void> line(std::string_view text);

  // Opens (or re-opens) `kestrova.log` for appending, creating it with mode 0666 before the
  // umask, and takes its size from the file system. On failure nothing changes.
  kestrova_core::Result<void> reopen();

  bool is_open() const { return fd_ >= 0; }
  // Bytes in the current file: its size when opened plus everything written since.
  std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path numbered(std::size_t n) const;
  void shift();

  std::filesystem::path folder_;
  std::uint64_t limit_;
  std::size_t keep_;
  std::uint64_t size_ = 0;
  int fd_ = -1;
};

}  // namespace kestrova_app::logs
