// The bundle on disk: where it is, whether the user may replace it, the staging folder beside
// it and the exchange. Permission cases run in a child without root's privileges.
#include "kestrova_app/updater/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <set>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/update_kit.hpp"

namespace kestrova_app::updater {
namespace {

namespace fs = std::filesystem;
using kestrova_test::read_file;
using kestrova_test::run_unprivileged;
using kestrova_test::write_file;

// A set, because directory_iterator gives no fixed order. Hidden names are included, so a
// forgotten probe or staging folder would show up.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Lets an unprivileged child into `folder` and, when `writable`, lets it write there.
void open_to_others(const fs::path& folder, bool writable) {
  // Mode 0555 keeps reading and entering allowed. What it takes away is creating, renaming and
  // removing entries, which depend on the folder's write bit and not on that of the entries.
  fs::permissions(folder, writable ? fs::perms::all : fs::perms(0555));
}

TEST(BundleOf, IsTheThirdAncestorNamedApp) {
  struct Case {
    const char* executable;
    const char* bundle;  // empty: none
  };
  // For the first case the ancestors are MacOS, Contents and Kestrova.app, so the third is the
  // bundle. The folders between may have any name, as "x/y" shows, but one level more or less
  // misses it. The suffix is matched by case and needs a name before it. None of these paths is
  // created, so the answer comes from the text of the path.
  const Case cases[] = {
      {"/opt/Kestrova.app/Contents/MacOS/kestrova", "/opt/Kestrova.app"},
      {"/Kestrova.app/Contents/MacOS/kestrova", "/Kestrova.app"},
      {"/home/a/Apps/Other name.app/x/y/kestrova", "/home/a/Apps/Other name.app"},
      {"/opt/kestrova/bin/kestrova", ""},
      {"/opt/Kestrova.app/Contents/MacOS/bin/kestrova", ""},
      {"/opt/Kestrova.app/MacOS/kestrova", ""},
      {"/opt/.app/Contents/MacOS/kestrova", ""},
      {"/opt/Kestrova.APP/Contents/MacOS/kestrova", ""},
      {"/Contents/MacOS/kestrova", ""},
      {"/MacOS/kestrova", ""},
      {"Contents/MacOS/kestrova", ""},
  };
  for (const auto& c : cases) {
    const auto bundle = bundle_of(c.executable);
    if (*c.bundle == '\0') {
      EXPECT_FALSE(bundle) << c.executable << " -> " << bundle.value_or("");
    } else {
      EXPECT_EQ(bundle, fs::path(c.bundle)) << c.executable;
    }
  }
}

TEST(ProbeWritable, CreatesAndRemovesTheProbe) {
  kestrova_test::TempDir dir;
  EXPECT_TRUE(probe_writable(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A missing folder is answered with false and must not be created by the attempt.
  EXPECT_FALSE(probe_writable(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(ProbeWritable, APlantedLinkFailsAndIsNeverWrittenThrough) {
  kestrova_test::TempDir dir;
  const fs::path probe = dir / std::string(kProbeName);
  // A link to an existing file, and a dangling one whose target a write would create.
  write_file(dir / "victim", "keep me");
  fs::create_symlink(dir / "victim", probe);
  EXPECT_FALSE(probe_writable(dir.path()));
  EXPECT_EQ(read_file(dir / "victim"), "keep me");
  EXPECT_TRUE(fs::is_symlink(probe)) << "the planted link stays for someone to look at";

  // fs::remove deletes the link itself, not its target. The name has to be free before the second
  // link can be made.
  fs::remove(probe);
  fs::create_symlink(dir / "created", probe);
  EXPECT_FALSE(probe_writable(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "created"));
}

TEST(ProbeWritable, ALeftoverProbeFileIsReplacedAndAnythingElseFails) {
  kestrova_test::TempDir dir;
  const fs::path probe = dir / std::string(kProbeName);
  // A plain file under the probe's name, such as an interrupted run could leave, must not read as
  // a refusal. It is replaced, and the new probe is removed as usual.
  write_file(probe, "");
  EXPECT_TRUE(probe_writable(dir.path()));
  EXPECT_FALSE(fs::exists(probe));

  // A folder of that name cannot give way to a file, so the probe fails and leaves it where it
  // was.
  fs::create_directory(probe);
  EXPECT_FALSE(probe_writable(dir.path()));
  EXPECT_TRUE(fs::is_directory(probe));
}

TEST(ProbeWritable, FailsWhereTheUserCannotWrite) {
  kestrova_test::TempDir dir;
  open_to_others(dir.path(), false);
  // The folder is already closed to writing here. The test process can still create in it only
  // because root is not held by the mode bits; the same attempt from the unprivileged child fails.
  fs::create_directory(dir / "open");
  open_to_others(dir / "open", true);
  // The child is a process of its own and cannot set variables here, so its answers come back as
  // text, one digit per folder: "01" means refused in the closed folder, accepted in the open one.
  const std::string answers = run_unprivileged([&] {
    return std::string(probe_writable(dir.path()) ? "1" : "0") + (probe_writable(dir / "open") ? "1" : "0");
  });
  open_to_others(dir.path(), true);
  EXPECT_EQ(answers, "01");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"open"}));
  EXPECT_TRUE(fs::is_empty(dir / "open"));
}

TEST(Staging, IsAHiddenFolderBesideTheBundleRemovedAtTheEnd) {
  kestrova_test::TempDir dir;
  const fs::path bundle = dir / "Kestrova.app";
  fs::create_directory(bundle);
  fs::path made;
  {
    auto staging = Staging::create(bundle);
    ASSERT_TRUE(staging) << staging.error().to_string();
    // Copied out, since the staging object and its folder are gone once the block ends.
    made = staging->path();
    EXPECT_EQ(made.parent_path(), dir.path());
    EXPECT_TRUE(made.filename().string().starts_with(".kestrova-update-")) << made;
    EXPECT_TRUE(fs::is_directory(staging->unpacked()));
    // Something in both the archive and the unpacked folder makes the clean-up at the end of the
    // block deal with a tree that is not empty. If it went through the link below, it would delete
    // the installed bundle.
    write_file(staging->archive(), "download");
    fs::create_symlink(bundle, staging->unpacked() / "link-to-bundle");
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::is_directory(bundle)) << "removal never follows a link";
}

TEST(Staging, AFolderTheUserCannotWriteNeedsAnAdministrator) {
  kestrova_test::TempDir dir;
  open_to_others(dir.path(), false);
  const fs::path bundle = dir / "Kestrova.app";
  fs::create_directory(bundle);
  const std::string error = run_unprivileged([&] {
    auto staging = Staging::create(bundle);
    return staging ? std::string("made") : staging.error().to_string();
  });
  open_to_others(dir.path(), true);
  // The message names the parent folder, not the bundle, because making the staging folder is a
  // change to the parent.
  EXPECT_EQ(error, "this update needs an administrator: " + dir.path().string() +
                       " cannot be changed by this user (Permission denied)");
  // The refused attempt leaves no partly made staging folder.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"Kestrova.app"}));
}

TEST(UnpackedBundle, IsTheOnlyEntryAnAppFolderWithItsProgram) {
  const fs::path program = "Contents/MacOS/kestrova";
  struct Case {
    const char* what;
    std::function<void(const fs::path& unpacked)> make;
    const char* error;  // empty: accepted
  };
  // "another name" is built under "x", moved up and "x" removed, because a second entry would be
  // refused. The link to "/" does lead to a folder, so the entry itself must be examined, not what
  // it points to. Likewise "../../real" resolves from Contents/MacOS to an executable that exists
  // in the bundle, so that case fails for being a link and not for being broken.
  const Case cases[] = {
      {"a bundle", [](const fs::path& u) { kestrova_test::make_bundle(u, "1.0.2"); }, ""},
      {"another name", [](const fs::path& u) { kestrova_test::make_bundle(u / "x", "1"); fs::rename(u / "x/Kestrova.app", u / "Kestrova 2.app"); fs::remove(u / "x"); }, ""},
      {"nothing", [](const fs::path&) {}, "it holds 0 entries"},
      {"two entries", [](const fs::path& u) { kestrova_test::make_bundle(u, "1"); write_file(u / "README", "x"); }, "it holds 2 entries"},
      {"a file", [](const fs::path& u) { write_file(u / "Kestrova.app", "x"); }, "is not an application bundle folder"},
      {"a link", [](const fs::path& u) { fs::create_directory_symlink("/", u / "Kestrova.app"); }, "is not an application bundle folder"},
      {"no .app", [](const fs::path& u) { fs::create_directory(u / "Kestrova"); }, "is not an application bundle folder"},
      {"no program", [](const fs::path& u) { fs::create_directories(u / "Kestrova.app/Contents/MacOS"); }, "has no executable Contents/MacOS/kestrova"},
      {"program not executable",
       [](const fs::path& u) { write_file(u / "Kestrova.app/Contents/MacOS/kestrova", "x"); fs::permissions(u / "Kestrova.app/Contents/MacOS/kestrova", fs::perms(0644)); },
       "has no executable"},
      {"program is a link",
       [](const fs::path& u) { kestrova_test::make_bundle(u, "1"); fs::rename(u / "Kestrova.app/Contents/MacOS/kestrova", u / "Kestrova.app/real"); fs::create_symlink("../../real", u / "Kestrova.app/Contents/MacOS/kestrova"); },
       "has no executable"},
  };
  for (const auto& c : cases) {
    // A new folder for every case, so entries of an earlier one are not counted.
    kestrova_test::TempDir dir;
    c.make(dir.path());
    const auto bundle = unpacked_bundle(dir.path(), program);
    if (*c.error == '\0') {
      // A failed ASSERT leaves the whole test, so the cases after it do not run.
      ASSERT_TRUE(bundle) << c.what << ": " << bundle.error().to_string();
      EXPECT_EQ(bundle->parent_path(), dir.path());
    } else {
      ASSERT_FALSE(bundle) << c.what;
      EXPECT_NE(bundle.error().to_string().find(c.error), std::string::npos) << c.what << ": " << bundle.error().to_string();
    }
  }
}

TEST(SwapBundle, ExchangesTheTwoFoldersInOneStep) {
  kestrova_test::TempDir dir;
  // Both folders are called Kestrova.app, so only the version inside tells which one ended up
  // where.
  kestrova_test::make_bundle(dir / "installed", "1.0.1");
  kestrova_test::make_bundle(dir / "staged", "1.0.2");
  const auto swapped = swap_bundle(dir / "staged/Kestrova.app", dir / "installed/Kestrova.app");
  ASSERT_TRUE(swapped) << swapped.error().to_string();
  EXPECT_EQ(kestrova_test::bundle_version(dir / "installed/Kestrova.app"), "1.0.2");
  // The old bundle must survive in the staged place: this is an exchange, not an overwrite.
  EXPECT_EQ(kestrova_test::bundle_version(dir / "staged/Kestrova.app"), "1.0.1");

  // A plain rename would accept a target that does not exist; an exchange needs both sides and
  // must fail.
  const auto missing = swap_bundle(dir / "staged/Kestrova.app", dir / "installed/Gone.app");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("exchanging the bundle: No such file or directory"), std::string::npos);
}

TEST(SwapBundle, ABundleTheUserCannotMoveNeedsAnAdministratorAndStays) {
  kestrova_test::TempDir dir;
  open_to_others(dir.path(), true);
  kestrova_test::make_bundle(dir / "installed", "1.0.1");
  open_to_others(dir / "installed", true);
  // Both parent folders are writable, yet that is not enough. Moving a folder to another parent
  // changes its ".." entry, so Linux also asks for write permission on the folder itself.
  open_to_others(dir / "installed/Kestrova.app", false);
  kestrova_test::make_bundle(dir / "staged", "1.0.2");
  open_to_others(dir / "staged", true);
  // The staged bundle is opened, which leaves the installed one as the only obstacle and so the
  // one the message must name.
  open_to_others(dir / "staged/Kestrova.app", true);
  const std::string error = run_unprivileged([&] {
    const auto swapped = swap_bundle(dir / "staged/Kestrova.app", dir / "installed/Kestrova.app");
    return swapped ? std::string("swapped") : swapped.error().to_string();
  });
  open_to_others(dir / "installed/Kestrova.app", true);
  EXPECT_NE(error.find("this update needs an administrator: " + (dir / "installed/Kestrova.app").string()),
            std::string::npos)
      << error;
  // A refused exchange changes neither side.
  EXPECT_EQ(kestrova_test::bundle_version(dir / "installed/Kestrova.app"), "1.0.1");
  EXPECT_EQ(kestrova_test::bundle_version(dir / "staged/Kestrova.app"), "1.0.2");
}

TEST(RemoveTree, NeverFollowsLinks) {
  kestrova_test::TempDir dir;
  write_file(dir / "elsewhere/precious", "keep");
  write_file(dir / "tree/a/b/file", "x");
  // A read-only file does not stop removal, as unlinking depends on the folder that holds it.
  fs::permissions(dir / "tree/a/b/file", fs::perms(0444));
  fs::create_directory_symlink(dir / "elsewhere", dir / "tree/a/link");
  fs::create_symlink(dir / "elsewhere/precious", dir / "tree/file-link");
  ASSERT_TRUE(remove_tree(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(read_file(dir / "elsewhere/precious"), "keep");
  EXPECT_TRUE(remove_tree(dir / "tree")) << "nothing to remove is no failure";
}

TEST(RemoveTree, RemovesAChainLongerThanAnyPath) {
  // 2,100 levels of "d/": the deepest paths are past PATH_MAX, which a walk by paths cannot open.
  constexpr std::size_t kLevels = PATH_MAX / 2 + 52;
  kestrova_test::TempDir dir;
  // A short branch with a link sits beside the long chain, so one walk has to manage both.
  fs::create_directories(dir / "tree/side");
  write_file(dir / "elsewhere/precious", "keep");
  fs::create_directory_symlink(dir / "elsewhere", dir / "tree/side/link");
  kestrova_test::make_chain(dir / "tree", kLevels);
  // Makes sure the set-up reaches the intended case: 2,100 levels at two characters each come to
  // about 4,200, past Linux's PATH_MAX of 4,096 even before the temporary folder's own path is
  // added.
  ASSERT_GT((dir / "tree" / kestrova_test::chain_name(kLevels)).string().size(), std::size_t(PATH_MAX));

  const auto removed = remove_tree(dir / "tree");
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(read_file(dir / "elsewhere/precious"), "keep");
  // The same path with a closing "/", and a file given as the tree.
  kestrova_test::make_chain(dir.path(), 3);
  // A path ending in "/" has an empty filename in std::filesystem, so code that splits it into
  // parent and name must cope with that.
  ASSERT_TRUE(remove_tree(dir.path() / "d/"));
  EXPECT_FALSE(fs::exists(dir / "d"));
  ASSERT_TRUE(remove_tree(dir / "elsewhere/precious"));
  EXPECT_EQ(names_in(dir / "elsewhere"), std::set<std::string>{});
}

TEST(RemoveTree, RemovesWhatItMayAndNamesWhatRemains) {
  kestrova_test::TempDir dir;
  open_to_others(dir.path(), true);
  fs::create_directories(dir / "tree/open");
  kestrova_test::make_chain(dir / "tree/open", 3);
  fs::create_directories(dir / "tree/locked");
  write_file(dir / "tree/locked/a", "x");
  write_file(dir / "tree/locked/b", "x");
  // The child did not create these folders, so every folder on the branch it should remove has to
  // be opened, down to the last of the three chain levels.
  for (const auto& folder : {dir / "tree", dir / "tree/open", dir / "tree/open/d", dir / "tree/open/d/d",
                             dir / "tree/open/d/d/d"})
    open_to_others(folder, true);
  // Without write permission here neither "a" nor "b" can be unlinked, which keeps "locked" and
  // then "tree" from being empty.
  open_to_others(dir / "tree/locked", false);
  const std::string error = run_unprivileged([&] {
    const auto removed = remove_tree(dir / "tree");
    return removed ? std::string("removed") : removed.error().to_string();
  });
  open_to_others(dir / "tree/locked", true);
  // Both files of the locked folder stay, and so do it and the tree that holds it.
  EXPECT_EQ(error, "removing " + (dir / "tree").string() + ": 4 entries remain (Permission denied)");
  // The "open" branch is gone, so a failure in one folder does not stop the walk through the
  // others, and what was removed is not counted as remaining.
  EXPECT_EQ(names_in(dir / "tree"), std::set<std::string>{"locked"});
  EXPECT_EQ(names_in(dir / "tree/locked"), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kestrova_app::updater
