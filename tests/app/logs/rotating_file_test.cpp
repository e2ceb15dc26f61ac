#include "kestrova_app/logs/rotating_file.hpp"

#include <sys/resource.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "kestrova_app/logs/sinks.hpp"
#include "support/temp_dir.hpp"

namespace logs = kestrova_app::logs;
namespace fs = std::filesystem;
using kestrova_test::TempDir;

namespace {

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

TEST(RotatingFile, AppendsAndRotatesOnlyPastTheLimit) {
  TempDir dir;
  logs::RotatingFile file(dir.path(), 10, 10);
  ASSERT_TRUE(file.reopen());
  // An empty file never rotates, even for a line longer than the limit.
  ASSERT_TRUE(file.line("0123456789abc"));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"kestrova.log"});
  EXPECT_EQ(file.size(), 14u);
  // The first rotation finds no numbered files and says nothing about it.
  ASSERT_TRUE(file.line("abcd"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"kestrova.log", "kestrova.log.1"}));
  EXPECT_EQ(read(dir / "kestrova.log.1"), "0123456789abc\n");
  // Reaching the limit exactly is allowed; one byte more rotates first.
  ASSERT_TRUE(file.line("efgh"));
  EXPECT_EQ(file.size(), 10u);
  EXPECT_EQ(read(dir / "kestrova.log"), "abcd\nefgh\n");
  ASSERT_TRUE(file.line(""));
  EXPECT_EQ(read(dir / "kestrova.log"), "\n");
  EXPECT_EQ(read(dir / "kestrova.log.1"), "abcd\nefgh\n");
  EXPECT_EQ(read(dir / "kestrova.log.2"), "0123456789abc\n");
}

TEST(RotatingFile, LinesOfAnyLengthAreWrittenWholeWithOneLineFeed) {
  // Short lines go out as a copy with their line feed, long ones gathered from two parts; the
  // sizes straddle the 4 KiB where one way gives way to the other.
  TempDir dir;
  logs::RotatingFile file(dir.path(), logs::kFileLimitBytes, logs::kKeepFiles);
  std::string expected;
  for (std::size_t size : {0, 1, 4094, 4095, 4096, 4097, 100'000}) {
    const std::string text(size, char('a' + size % 26));
    ASSERT_TRUE(file.line(text));
    expected += text + "\n";
  }
  EXPECT_EQ(read(dir / "kestrova.log"), expected);
  EXPECT_EQ(file.size(), expected.size());
}

TEST(RotatingFile, KeepsTenFilesNumberedNewestFirst) {
  TempDir dir;
  logs::RotatingFile file(dir.path(), 3, logs::kKeepFiles);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(file.line(std::to_string(i % 10)));
  std::set<std::string> expected{"kestrova.log"};
  for (int n = 1; n <= 9; ++n) expected.insert("kestrova.log." + std::to_string(n));
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read(dir / "kestrova.log"), "4\n");
  EXPECT_EQ(read(dir / "kestrova.log.1"), "3\n");
  EXPECT_EQ(read(dir / "kestrova.log.9"), "5\n");
}

TEST(RotatingFile, FullFileFromAnEarlierRunRotatesBeforeTheFirstLine) {
  TempDir dir;
  std::ofstream(dir / "kestrova.log").close();
  fs::resize_file(dir / "kestrova.log", logs::kFileLimitBytes);
  logs::RotatingFile file(dir.path(), logs::kFileLimitBytes, logs::kKeepFiles);
  ASSERT_TRUE(file.reopen());
  EXPECT_EQ(file.size(), logs::kFileLimitBytes);
  ASSERT_TRUE(file.line("first"));
  EXPECT_EQ(fs::file_size(dir / "kestrova.log.1"), logs::kFileLimitBytes);
  EXPECT_EQ(read(dir / "kestrova.log"), "first\n");
}

TEST(RotatingFile, FailedStepsOfARotationAreIgnored) {
  TempDir dir;
  // The oldest slot is a folder that can be neither deleted nor replaced.
  fs::create_directories(dir / "kestrova.log.2" / "inside");
  logs::RotatingFile file(dir.path(), 4, 3);
  ASSERT_TRUE(file.line("old"));
  ASSERT_TRUE(file.line("new"));
  EXPECT_EQ(read(dir / "kestrova.log"), "new\n");
  EXPECT_EQ(read(dir / "kestrova.log.1"), "old\n");
  EXPECT_TRUE(fs::is_directory(dir / "kestrova.log.2" / "inside"));
}

TEST(RotatingFile, AFailedReopenIsRetriedWithoutShiftingAgain) {
  TempDir dir;
  logs::RotatingFile file(dir.path(), 4, logs::kKeepFiles);
  ASSERT_TRUE(file.line("one"));

  // With the descriptor limit below every free number, opening any file fails (EMFILE) while
  // renames still work: the rotation moves the file aside and then cannot open a new one.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 3;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool rotated_line = file.line("two").has_value();
  const bool open_after = file.is_open();
  const bool retried_line = file.line("three").has_value();
  const bool retried_again = file.line("four").has_value();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_FALSE(rotated_line);
  EXPECT_FALSE(open_after);
  EXPECT_FALSE(retried_line);
  EXPECT_FALSE(retried_again);
  // One shift only: "one" sits in .1 and nothing was pushed further or deleted.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"kestrova.log.1"});
  EXPECT_EQ(read(dir / "kestrova.log.1"), "one\n");

  // Once files can be opened again, the next line goes into a fresh file.
  ASSERT_TRUE(file.line("five"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"kestrova.log", "kestrova.log.1"}));
  EXPECT_EQ(read(dir / "kestrova.log"), "five\n");
}
