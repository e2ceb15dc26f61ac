// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.
#pragma once

#include <filesystem>

namespace kestrova_test {

class TempDir {
 public:
  TempDir();
  // A fresh folder inside `parent` instead.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Source and build folders of this checkout, for fixtures and built tools.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}  // namespace kestrova_test
