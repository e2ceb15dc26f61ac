// Small file helpers for tests: whole-file reads and writes, a file-size limit that makes the
// system refuse writes past a size the way a full disk does, and a way to make permission bits
// bind a step even when the tests run as root.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <functional>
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

// Runs `step` on a thread of its own that file permission bits bind: the thread first gives up
// the capabilities that let root pass them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), and ends
// with the step. Returns once the step has run.
void run_bound_by_permissions(const std::function<void()>& step);

}  // namespace kestrova_test
