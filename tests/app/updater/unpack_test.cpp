// Update archives made at test time with libarchive, hostile ones included, unpacked into a
// folder beside a sentinel folder that nothing may reach.
#include "kestrova_app/updater/unpack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <set>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/update_kit.hpp"

namespace kestrova_app::updater {
namespace {

namespace fs = std::filesystem;
using kestrova_test::file_entry;
using kestrova_test::folder_entry;
using kestrova_test::link_entry;
using kestrova_test::TarEntry;

// 64 bits wide, so a product such as `64 * kMiB` is worked out in the type that the `zeros` helper
// below takes as its size.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Each test gets a fresh fixture and so its own temporary folder. `unpack_entries` packs the
// entries to `archive()` and unpacks them into `into()`; `tree()` then lists whatever exists under
// the folder, so a file written in the wrong place shows up by its path.
class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(into());
    // Made up front because `expect_nothing_outside` calls `fs::is_empty` on it, which throws for
    // a path that does not exist.
    fs::create_directories(outside());
  }

  // Two levels below the test's folder, so that a name that climbs a little still lands where
  // `tree()` looks: `../escape` would become `staging/escape`, and
  // `Kestrova.app/../../../outside/x` would become `outside/x`.
  fs::path into() const { return dir_ / "staging" / "unpacked"; }
  fs::path outside() const { return dir_ / "outside"; }
  fs::path archive() const { return dir_ / "update.tar.gz"; }

  // Overwrites the archive of an earlier call but does not empty `into()`. A test that unpacks
  // twice has to clear that folder itself, or files left from the first round make the second fail
  // with "File exists".
  kestrova_core::Result<void> unpack_entries(const std::vector<TarEntry>& entries, Limits limits = {}) {
    kestrova_test::write_archive(archive(), entries);
    return unpack(archive(), into(), limits);
  }

  // Every path below the test's folder, except the archive.
  std::set<std::string> tree() const {
    std::set<std::string> paths;
    // The iterator does not follow links to folders by default, so a link is listed as itself and
    // what it points to is not walked. `lexically_relative` works on the text alone;
    // `fs::relative` would resolve links and report the target's path instead.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.path() != archive()) paths.insert(entry.path().lexically_relative(dir_.path()).string());
    return paths;
  }

  // Whether the tree holds nothing but the staging folders and what `unpack` wrote in them.
  void expect_nothing_outside() const {
    for (const auto& path : tree())
      EXPECT_TRUE(path == "outside" || path == "staging" || path.starts_with("staging/unpacked")) << path;
    EXPECT_TRUE(fs::is_empty(outside()));
  }

  kestrova_test::TempDir dir_;
};

TEST_F(Unpack, WritesABundleWithItsModesAndInsideLinks) {
  auto entries = kestrova_test::bundle_entries("1.0.2");
  // Combines a leading `./` with a set-user-ID mode: the name must land in the same bundle as the
  // others, and the mode must lose its 04000 bit.
  entries.push_back(file_entry("./Kestrova.app/Contents/MacOS/helper", "#!/bin/sh\n", 04755));
  // Counted from `Contents/Resources`, the target is `Contents/Info.plist`. It climbs one level
  // but stays within `Kestrova.app`, so it is accepted.
  entries.push_back(link_entry("Kestrova.app/Contents/Resources/up", "../Info.plist"));
  // The doubled slash and the `.` component must drop out of the name, and since no entry is added
  // for `deep`, `unpack` has to create that folder on the way to the file.
  entries.push_back(file_entry("Kestrova.app//Contents/./Resources/deep/file", "implicit folders"));
  entries.push_back(file_entry("Kestrova.app/Contents/Resources/Fran\u00e7ais \u65e5\u672c.txt", "named in UTF-8"));
  entries.push_back(link_entry("Kestrova.app/Contents/Resources/fr", "Fran\u00e7ais \u65e5\u672c.txt"));
  const auto unpacked = unpack_entries(entries);
  ASSERT_TRUE(unpacked) << unpacked.error().to_string();

  const fs::path bundle = into() / "Kestrova.app";
  EXPECT_EQ(kestrova_test::bundle_version(bundle), "1.0.2");
  EXPECT_EQ(kestrova_test::read_file(bundle / "Contents/Resources/deep/file"), "implicit folders");
  EXPECT_EQ(kestrova_test::read_file(bundle / "Contents/Resources/fr"), "named in UTF-8");
  struct stat info{};
  // `lstat` rather than `stat`, because `stat` would follow a link and report the mode of its
  // target, and the check for a regular file would then pass for a link too.
  ASSERT_EQ(lstat((bundle / "Contents/MacOS/kestrova").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
  ASSERT_EQ(lstat((bundle / "Contents/MacOS/helper").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u) << "set-id bits are never kept";
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(fs::read_symlink(bundle / "Contents/Resources/current"), "version");
  // Reads through the `up` link, which proves that it resolves to the bundle's own Info.plist.
  EXPECT_EQ(kestrova_test::read_file(bundle / "Contents/Resources/up"), "<plist><dict/></plist>\n");
  expect_nothing_outside();
}

TEST_F(Unpack, RefusesEntriesThatLeadOutOrAreNoPlainFiles) {
  // Points into the sentinel folder, so an absolute name that was honoured would leave a file that
  // `expect_nothing_outside` finds.
  const std::string escape_abs = (outside() / "absolute").string();
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    // A part of the expected message, looked up with `find`, so a case can name just the words
    // that set it apart.
    std::string error;
  };
  // A link must stay within its top-level folder, not merely within `into()`: `Kestrova.app/top`
  // to `..` is refused although it ends at `into()` itself. Links on the way count by where they
  // lead. `up` points from `Contents` to `Kestrova.app`, which is allowed; `up/../../..` then
  // starts at `Kestrova.app` and climbs past `into()` and `staging` to the test's folder, further
  // than the text suggests.
  const Case cases[] = {
      {"parent entry", {file_entry("../escape", "x")}, "entry \"../escape\": an absolute name or a \"..\" component"},
      {"inner parent entry", {file_entry("Kestrova.app/../../../outside/x", "x")}, "a \"..\" component"},
      {"absolute entry", {file_entry(escape_abs, "x")}, "an absolute name"},
      {"absolute folder", {folder_entry(outside().string() + "/folder/")}, "an absolute name"},
      {"absolute link", {link_entry("Kestrova.app/evil", outside().string())}, "a link that leads out of its folder"},
      {"climbing link", {link_entry("Kestrova.app/Contents/evil", "../../../outside")}, "leads out"},
      {"link to the top", {link_entry("Kestrova.app/top", "..")}, "leads out"},
      {"top-level link", {link_entry("evil", "Kestrova.app")}, "leads out"},
      {"climbing through a link",
       {link_entry("Kestrova.app/Contents/up", ".."), link_entry("Kestrova.app/Contents/out", "up/../../..")},
       "entry \"Kestrova.app/Contents/out\": a link that leads out"},
      {"empty link", {link_entry("Kestrova.app/empty", "")}, "leads out"},
      {"writing through a link",
       {folder_entry("Kestrova.app/Contents/"), link_entry("Kestrova.app/via", "Contents"),
        file_entry("Kestrova.app/via/file", "x")},
       "entry \"Kestrova.app/via/file\": via is a link or a file, not a folder"},
      {"replacing a link",
       {link_entry("Kestrova.app/Contents/x", "y"), file_entry("Kestrova.app/Contents/x", "x")},
       "creating the file: File exists"},
      {"folder over a link",
       {link_entry("Kestrova.app/Contents/x", "y"), folder_entry("Kestrova.app/Contents/x/")},
       "x is a link or a file, not a folder"},
      {"hard link", {TarEntry{.name = "Kestrova.app/h", .kind = TarEntry::Kind::hard_link, .target = "/etc/passwd"}},
       "a hard link"},
      {"device", {TarEntry{.name = "Kestrova.app/null", .kind = TarEntry::Kind::char_device}},
       "a device file, FIFO or socket"},
      {"fifo", {TarEntry{.name = "Kestrova.app/pipe", .kind = TarEntry::Kind::fifo}}, "a device file, FIFO or socket"},
      {"repeated file", {file_entry("Kestrova.app/a", "1"), file_entry("Kestrova.app/a", "2")}, "File exists"},
      {"root as a file", {file_entry(".", "x")}, "no name inside the folder"},
  };
  for (const auto& c : cases) {
    // Entries ahead of the refused one may already be on disk, as with the first of two repeated
    // files, so each case starts from an empty folder. `outside` is not reset: anything that
    // reached it would fail the later cases as well.
    fs::remove_all(dir_ / "staging");
    fs::create_directories(into());
    const auto unpacked = unpack_entries(c.entries);
    ASSERT_FALSE(unpacked) << c.what;
    EXPECT_NE(unpacked.error().to_string().find(c.error), std::string::npos)
        << c.what << ": " << unpacked.error().to_string();
    EXPECT_TRUE(unpacked.error().to_string().starts_with("unpacking the update: ")) << unpacked.error().to_string();
    expect_nothing_outside();
  }
  // `tree()` starts at the test's folder and cannot see above it, so its parent is checked
  // directly.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape"));
}

TEST_F(Unpack, RefusesAnEntryNestedDeeperThanTheLimitBeforeMakingAnyOfIt) {
  // "Kestrova.app/d/d/…": `names` names in all.
  const auto nested = [](std::size_t names) { return "Kestrova.app/" + kestrova_test::chain_name(names - 1); };
  // Each `/d` adds two characters, so `PATH_MAX / 2` of them after `Kestrova.app` come to
  // `PATH_MAX + 12`, too long to hand to the system as one path.
  const std::string past_any_path = nested(PATH_MAX / 2 + 1);
  // Checks the premise of the last two cases, not `unpack`: a shorter name would no longer test a
  // path beyond the system's limit.
  ASSERT_GT(past_any_path.size(), std::size_t(PATH_MAX));
  EXPECT_TRUE(unpack_entries({file_entry(nested(kDepthLimit), "x")})) << "exactly the limit is fine";
  EXPECT_EQ(kestrova_test::read_file(into() / nested(kDepthLimit)), "x");

  struct Case {
    const char* what;
    TarEntry entry;
  };
  const Case cases[] = {
      {"a file one level too deep", file_entry(nested(kDepthLimit + 1), "x")},
      {"a folder one level too deep", folder_entry(nested(kDepthLimit + 1) + "/")},
      {"a link one level too deep", link_entry(nested(kDepthLimit + 1), "x")},
      {"a file deeper than any path", file_entry(past_any_path, "x")},
      {"a folder deeper than any path", folder_entry(past_any_path + "/")},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "staging");
    fs::create_directories(into());
    const auto unpacked = unpack_entries({c.entry});
    ASSERT_FALSE(unpacked) << c.what;
    EXPECT_NE(unpacked.error().to_string().find("nested more than 64 levels deep"), std::string::npos)
        << c.what << ": " << unpacked.error().to_string().substr(0, 200);
    // Not even `Kestrova.app` may exist, so the depth has to be judged before the first parent
    // folder is made.
    EXPECT_TRUE(fs::is_empty(into())) << c.what;
  }
}

TEST_F(Unpack, CountsEveryFileAgainstTheExpansionLimit) {
  const auto zeros = [](std::string name, std::uint64_t bytes) {
    return TarEntry{.name = std::move(name), .zeros = bytes};
  };
  EXPECT_TRUE(unpack_entries({zeros("a", kMiB), zeros("b", kMiB)}, {.bytes = 2 * kMiB})) << "exactly the limit is fine";

  // Without this, `a` and `b` from the first round would stop the next one with "File exists"
  // before the limit is reached.
  fs::remove_all(into());
  fs::create_directories(into());
  // The limit applies to the running total: `a` and `b` use up exactly 2097152 bytes, so the
  // single byte of `c` is refused although `c` itself is tiny.
  const auto several = unpack_entries({zeros("a", kMiB), zeros("b", kMiB), zeros("c", 1)}, {.bytes = 2 * kMiB});
  ASSERT_FALSE(several);
  EXPECT_NE(several.error().to_string().find("entry \"c\": the update expands beyond 2097152 bytes"), std::string::npos)
      << several.error().to_string();

  // 64 MiB of zeros packs into about 64 KiB: refused before its data is written.
  fs::remove_all(into());
  fs::create_directories(into());
  const auto bomb = unpack_entries({zeros("bomb", 64 * kMiB)}, {.bytes = 16 * kMiB});
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().to_string().find("expands beyond"), std::string::npos);
  EXPECT_LT(fs::file_size(archive()), kMiB);
  // The file must not exist at all, not even empty, so the declared size is compared with the
  // limit before the file is created.
  EXPECT_FALSE(fs::exists(into() / "bomb"));
}

TEST_F(Unpack, CountsEveryEntryAgainstTheEntryLimitAndMakesNothingOfTheOnePast) {
  // Folders, links and empty files count alike.
  const std::vector<TarEntry> four{folder_entry("Kestrova.app/"), file_entry("Kestrova.app/a", ""),
                                   link_entry("Kestrova.app/b", "a"), file_entry("Kestrova.app/c", "")};
  EXPECT_TRUE(unpack_entries(four, {.entries = 4})) << "exactly the limit is fine";

  // One kind of entry per round as the fifth, each under a name not used before, so the entry
  // count is the sole ground for refusal.
  for (const auto& past : {file_entry("Kestrova.app/d", ""), folder_entry("Kestrova.app/d/"),
                           link_entry("Kestrova.app/d", "a")}) {
    fs::remove_all(into());
    fs::create_directories(into());
    auto five = four;
    five.push_back(past);
    const auto refused = unpack_entries(five, {.entries = 4});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("entry \"" + past.name + "\": the update holds more than 4 entries"),
              std::string::npos)
        << refused.error().to_string();
    // The entries within the limit stay on disk after the refusal: `unpack` does not undo its
    // earlier work, and a caller has to clear the folder.
    EXPECT_TRUE(fs::exists(into() / "Kestrova.app/c"));
    // `symlink_status` looks at the name itself and not at a link's target, so even a dangling
    // link would count as made.
    EXPECT_FALSE(fs::exists(fs::symlink_status(into() / "Kestrova.app/d")));
  }
}

TEST_F(Unpack, RefusesAnArchiveThatClaimsMoreThanOneGibibyte) {
  // The default limit, with a header that declares one byte more: nothing is written.
  const auto refused = unpack_entries({TarEntry{.name = "huge", .zeros = kExpandLimit + 1}});
  ASSERT_FALSE(refused);
  // 1024 * 1024 * 1024 written out, which pins the default limit as well as the message.
  EXPECT_NE(refused.error().to_string().find("expands beyond 1073741824 bytes"), std::string::npos);
  EXPECT_FALSE(fs::exists(into() / "huge"));
}

TEST_F(Unpack, RefusesWhatIsNoTarArchive) {
  kestrova_test::write_file(archive(), "not an archive at all, just text that goes on for a while");
  const auto refused = unpack(archive(), into());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("unpacking the update: ")) << refused.error().to_string();

  kestrova_test::write_archive(archive(), kestrova_test::bundle_entries("1.0.2"));
  const std::string whole = kestrova_test::read_file(archive());
  // Half of a valid archive starts like a good one and then ends early. That has to be an error
  // and not a short success, or a partial bundle would pass for a whole one.
  kestrova_test::write_file(archive(), whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(unpack(archive(), into())) << "a cut archive";
}

}  // namespace
}  // namespace kestrova_app::updater
