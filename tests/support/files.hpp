// Small file helpers for tests: whole-file reads and writes, and a file-size limit that makes
// the system refuse writes past a size the way a full disk does.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova_test {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Creates the parent folders and replaces the file with `bytes`.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// While alive, this process cannot grow any file beyond `bytes`: the write that would answers
// EFBIG (SIGXFSZ is ignored meanwhile). The previous limit and handler come back after.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

}  // namespace kestrova_test
