/*
 * Creates a uniquely named folder and deletes it with its contents on destruction; a failed
 * creation throws, a failed removal is dropped.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kestrova_test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string pattern = (parent / "kestrova-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X's in place, so `pattern` now holds the real name.
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path source_dir() { return KESTROVA_SOURCE_DIR; }
std::filesystem::path binary_dir() { return KESTROVA_BINARY_DIR; }

}  // namespace kestrova_test
