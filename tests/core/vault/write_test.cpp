/*
 * Checks that a write replaces its target as a whole or leaves it alone. The new contents go to a
 * neighbour with ".new" added to the target's name, which is then renamed over the target, so most
 * cases look at both paths afterwards. Failures are provoked at each stage: a path without a
 * folder, a write cut off by a size limit, a rename that cannot happen, and a folder flush that is
 * refused.
 */
#include "kestrova_core/vault/write.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vault = kestrova_core::vault;
namespace fs = std::filesystem;

using kestrova_test::read_file;

TEST(VaultWrite, CreatesMissingFoldersAndAnOwnerOnlyFile) {
  kestrova_test::TempDir dir;
  const fs::path target = dir / "data" / "nested" / "agent.json";
  ASSERT_TRUE(vault::write(target, R"({"paired":true})"));
  EXPECT_EQ(read_file(target), R"({"paired":true})");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "data" / "nested" / "agent.json.new"));
}

TEST(VaultWrite, RefusesPathsWithoutAFolder) {
  for (const char* target : {"", "/"}) {
    auto written = vault::write(target, "x");
    ASSERT_FALSE(written) << target;
    EXPECT_EQ(written.error().message(), vault::kNoFolder);
  }
  // Adding ".new" to "/" would name this file, so its absence shows that the refusal came before
  // anything was created.
  EXPECT_FALSE(fs::exists("/.new"));
}

TEST(VaultWrite, ReusesALeftoverTemporaryFile) {
  kestrova_test::TempDir dir;
  const fs::path target = dir / "agent.json";
  // Longer than the new contents on purpose: without truncation, "fresh" would be followed by 4995
  // leftover letters.
  kestrova_test::write_file(dir / "agent.json.new", std::string(5000, 'z'));
  ASSERT_TRUE(vault::write(target, "fresh"));
  EXPECT_EQ(read_file(target), "fresh");
  EXPECT_FALSE(fs::exists(dir / "agent.json.new"));
}

TEST(VaultWrite, FailedWriteLeavesTheTargetAsItWas) {
  kestrova_test::TempDir dir;
  const fs::path target = dir / "monitor.json";
  ASSERT_TRUE(vault::write(target, "old"));

  // A file-size limit makes the system refuse the write halfway, as a full disk would.
  auto written = [&] {
    // The limit lives only inside the lambda, so the checks below run without it. 10000 bytes do
    // not fit in 4096, while the three bytes of "old" were written before it applied.
    kestrova_test::FileSizeLimit limit(4096);
    return vault::write(target, std::string(10000, 'n'));
  }();

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), vault::system_error_text(EFBIG));
  EXPECT_EQ(read_file(target), "old");
}

TEST(VaultWrite, FailedRenameIsAnErrorWithTheSystemText) {
  kestrova_test::TempDir dir;
  const fs::path target = dir / "state";
  // A file cannot be renamed over a directory, so this write gets as far as its last step and
  // fails there.
  fs::create_directories(target / "occupied");
  auto written = vault::write(target, "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("(os error "), std::string::npos);
  EXPECT_TRUE(fs::is_directory(target / "occupied"));
}

TEST(VaultWrite, WritersOfOneTargetNeverInterleave) {
  kestrova_test::TempDir dir;
  const fs::path target = dir / "monitor.json";
  // Contents of different lengths: a mix of two writes would show as a wrong length or a
  // wrong letter.
  const std::vector<std::string> versions = {std::string(700, 'a'), std::string(9000, 'b'),
                                             std::string(3100, 'c'), std::string(20000, 'd')};
  // The target must exist before the reader starts, or its first reads could find no file and
  // count as failures.
  ASSERT_TRUE(vault::write(target, versions[0]));
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (writing) {
      const std::string seen = read_file(target);
      if (std::find(versions.begin(), versions.end(), seen) == versions.end()) ++failures;
    }
  });
  std::vector<std::thread> writers;
  for (const auto& version : versions) {
    // Capturing by reference holds here because version names an element of versions, which
    // outlives the threads, and not a copy made for one turn of the loop.
    writers.emplace_back([&] {
      for (int i = 0; i < 40; ++i)
        if (!vault::write(target, version)) ++failures;
    });
  }
  for (auto& writer : writers) writer.join();
  // Cleared only after the writers are joined, so the reader keeps checking for as long as
  // anything is being written.
  writing = false;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(fs::exists(dir / "monitor.json.new"));
}

TEST(VaultWrite, FolderFlushFailingAfterTheRenameIsOnlyAWarning) {
  kestrova_test::TempDir dir;
  const fs::path folder = dir / "outbox";
  const fs::path target = folder / "seq";
  ASSERT_TRUE(vault::write(target, "41"));
  // Without read permission the folder cannot be opened for its flush, while files in it can
  // still be created and renamed.
  fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);
  // Starts after the first write, so the single event expected below can only come from the
  // second.
  kestrova_test::LogCapture log("kestrova_core::vault");

  kestrova_core::Result<void> written;
  // Root is not held back by permission bits and could open the folder anyway, so the write has to
  // run where they count.
  kestrova_test::run_bound_by_permissions([&] { written = vault::write(target, "42"); });
  // Given back before the checks, since a failing ASSERT_EQ leaves the test at once and would skip
  // it.
  fs::permissions(folder, fs::perms::owner_all);

  EXPECT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(read_file(target), "42");
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "warn");
}
