// The updater end to end: a bundle in a temporary folder, the manifest and the archives served
// over TLS by the service double, archives signed by Debian's minisign at test time.
#include "kestrova_app/updater/updater.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "kestrova_app/updater/install.hpp"
#include "kestrova_app/updater/unpack.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/service_double.hpp"
#include "support/temp_dir.hpp"
#include "support/update_kit.hpp"

namespace kestrova_app::updater {
namespace {

namespace fs = std::filesystem;
using kestrova_core::json::Value;
using kestrova_test::TarEntry;

// Passed to each `LogCapture`, whose events the tests count exactly.
constexpr std::string_view kTarget = "kestrova_app::updater";
// Joined to the double's address in `host()`, and also the key under which faults are scripted and
// requests counted, so these uses have to agree.
constexpr std::string_view kManifestPath = "/updates/desktop/latest.json";
// The address stays the same whatever archive is served; the name in it does not decide the
// version. The signature tests serve contents here that do not match it.
constexpr std::string_view kArchivePath = "/updates/desktop/Kestrova-1.0.2.tar.gz";

// Lists one level, hidden names included, so a forgotten staging folder or probe file makes a
// comparison fail. The set makes the order in which the folder is read irrelevant.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// What the updater asked of the shell.
struct Calls {
  // Atomic, and the two lists below are written under `mutex`, because `OneCheckAtATime` runs a
  // check on a second thread. The tests read the lists without the lock, after the checks that
  // fill them have returned.
  std::atomic<int> emits{0};
  std::mutex mutex;
  std::vector<fs::path> restarts;
  std::vector<int> exits;
};

// Holds a bundle of version 1.0.1 in `install/`, a service double that offers updates and a key to
// sign them with. A test publishes something, passes `host()` to `run` or `check`, and then looks
// at the bundle on disk, the recorded `calls_`, the log and the two global flags.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    // `BUSY` and `PENDING` are global and outlive a fixture, so a value left by one test would
    // leak into the next; with `BUSY` still set, a check would return without fetching anything.
    BUSY.store(false);
    PENDING.store(false);
    // An unprivileged child must reach the folder and the CA.
    fs::permissions(dir_.path(), fs::perms(0755));
    // Copied into the test's folder, whose permissions are under the fixture's control, so the
    // child needs no access to wherever the double keeps its own file.
    fs::copy_file(service_.ca_file(), dir_ / "ca.pem");
    fs::permissions(dir_ / "ca.pem", fs::perms(0644));
    executable_ = kestrova_test::make_bundle(dir_ / "install", "1.0.1");
  }

  fs::path bundle() const { return dir_ / "install/Kestrova.app"; }

  // The callbacks hold `this`, so a `Host` must not outlive the fixture. `executable_` is copied
  // when `host()` is called and has to be changed before that, while `under_launchd_` is read each
  // time the callback runs.
  Host host() {
    Host host;
    host.settings = Settings{.endpoint = service_.base_url() + std::string(kManifestPath),
                             .pubkey = key_.public_key(),
                             .ca_file = dir_ / "ca.pem",
                             .no_proxy = true};
    host.running_version = "1.0.1";
    host.executable = [executable = executable_] { return kestrova_core::Result<fs::path>(executable); };
    host.under_launchd = [this] { return under_launchd_; };
    host.emit = [this] { ++calls_.emits; };
    // Records the path instead of replacing the process, so `run` returns and the test can look at
    // the result.
    host.restart = [this](const fs::path& executable) {
      std::lock_guard lock(calls_.mutex);
      calls_.restarts.push_back(executable);
    };
    host.exit_now = [this](int code) {
      std::lock_guard lock(calls_.mutex);
      calls_.exits.push_back(code);
    };
    // A check is not supposed to wait, so reaching this fails the test at once instead of stalling
    // it. `TimedChecksComeAfterTheirWaits` puts its own function here.
    host.sleep = [](std::chrono::seconds) -> bool { throw std::logic_error("no real sleep in tests"); };
    return host;
  }

  // Packs `entries` into a new archive file.
  fs::path pack(const std::vector<TarEntry>& entries) {
    // The counter gives each archive a name of its own, `archive-1.tar.gz` first, so packing a
    // second one leaves the first as it was signed.
    const fs::path archive = dir_ / ("archive-" + std::to_string(++archives_) + ".tar.gz");
    kestrova_test::write_archive(archive, entries);
    return archive;
  }

  // The manifest offers `version` for this platform at kArchivePath, which serves `archive`.
  void publish(std::string_view version, const fs::path& archive, const std::string& signature) {
    // `version` and `signature` are taken as given and not checked against the archive, which lets
    // a test publish combinations that do not belong together.
    Value entry = {{"url", service_.base_url() + std::string(kArchivePath)}, {"signature", signature}};
    service_.configure({{"manifest",
                         {{"version", version},
                          {"notes", "Fixes"},
                          {"pub_date", "2026-01-05T09:00:00Z"},
                          {"platforms", {{platform_keys().front(), entry}}}}},
                        {"files", {{std::string(kArchivePath), archive.string()}}}});
  }

  // A signed 1.0.2 on offer.
  void publish_good_update() {
    const fs::path archive = pack(kestrova_test::bundle_entries("1.0.2"));
    // The comment is covered by the signature, and its `version:` field has to equal the version
    // in the manifest, or the update is refused.
    publish("1.0.2", archive, key_.sign(archive, "timestamp:1\tfile:Kestrova.app.tar.gz\tversion:1.0.2"));
  }

  // The version shows that the bundle was not swapped; the folder listing shows that no staging
  // folder or set-aside copy stayed beside it.
  void expect_untouched() const {
    EXPECT_EQ(kestrova_test::bundle_version(bundle()), "1.0.1");
    EXPECT_EQ(names_in(dir_ / "install"), (std::set<std::string>{"Kestrova.app"}));
  }

  // Counts from the last `clear_requests`, or from the start of the test if there was none.
  std::size_t requests(std::string_view path) const { return service_.requests(0, path).size(); }

  kestrova_test::ServiceDouble service_;
  kestrova_test::TempDir dir_;
  // Built from `dir_`, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  kestrova_test::SigningKey key_{dir_ / "key"};
  fs::path executable_;
  bool under_launchd_ = false;
  Calls calls_;
  int archives_ = 0;
};

TEST_F(Updater, AForcedCheckInstallsAndStartsTheNewProgram) {
  publish_good_update();
  // Has to exist before `run`, as it captures what is logged from here on.
  kestrova_test::LogCapture log(kTarget);
  run(host(), true);

  EXPECT_EQ(kestrova_test::bundle_version(bundle()), "1.0.2");
  EXPECT_EQ(names_in(dir_ / "install"), (std::set<std::string>{"Kestrova.app"})) << "staging and old version gone";
  // The new bundle takes the place of the old one, so the path to start is the one the program
  // already had.
  ASSERT_EQ(calls_.restarts, std::vector<fs::path>{executable_});
  // Runs the installed program for real, which fails if the swap left it incomplete or without its
  // execute permission.
  EXPECT_EQ(kestrova_test::run_program({calls_.restarts.front().string()}, {}), 0);
  EXPECT_TRUE(calls_.exits.empty());
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].message, "installing update");
  EXPECT_EQ(events[0].field("version"), "1.0.2");
  EXPECT_FALSE(BUSY.load());
  // `PENDING` was false and stayed so, and an emit reports a change of that flag, not an
  // installation.
  EXPECT_EQ(calls_.emits.load(), 0);
}

TEST_F(Updater, AnOldVersionNestedPastAnyPathIsRemovedAfterTheSwap) {
  const fs::path cache = bundle() / "Contents/Resources/cache";
  fs::create_directories(cache);
  // That many names, with a separator and at least one character each, come to `PATH_MAX + 104`
  // characters or more. The old version therefore cannot be removed through full paths; the
  // removal has to work its way down folder by folder.
  kestrova_test::make_chain(cache, PATH_MAX / 2 + 52);
  publish_good_update();
  kestrova_test::LogCapture log(kTarget);
  run(host(), true);
  EXPECT_EQ(kestrova_test::bundle_version(bundle()), "1.0.2");
  EXPECT_EQ(names_in(dir_ / "install"), (std::set<std::string>{"Kestrova.app"})) << "staging and old version gone";
  // Exactly one event means that nothing went wrong during the removal either; if there are more,
  // the last one and its error are printed.
  ASSERT_EQ(log.events().size(), 1u) << log.events().back().message << " " << log.events().back().field("error");
  EXPECT_EQ(log.events()[0].message, "installing update");
  EXPECT_EQ(calls_.restarts.size(), 1u);
}

TEST_F(Updater, UnderTheLoginAgentTheRestartEndsWithStatusOne) {
  under_launchd_ = true;
  publish_good_update();
  run(host(), true);
  EXPECT_EQ(kestrova_test::bundle_version(bundle()), "1.0.2");
  // `exit_now` takes the place of `restart` here: exactly one of the two may be called, or the
  // program would be started twice or not at all.
  EXPECT_EQ(calls_.exits, std::vector<int>{1});
  EXPECT_TRUE(calls_.restarts.empty());
}

TEST_F(Updater, ATimedCheckInstallsWhenTheUserCanReplaceTheBundle) {
  publish_good_update();
  kestrova_test::LogCapture log(kTarget);
  // `false` makes this a timed check. It goes on to install only if the bundle proves replaceable,
  // which is tried with a probe file; otherwise it would set `PENDING`.
  run(host(), false);
  EXPECT_EQ(kestrova_test::bundle_version(bundle()), "1.0.2");
  EXPECT_EQ(calls_.restarts.size(), 1u);
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].message, "installing update");
  EXPECT_FALSE(PENDING.load());
  EXPECT_EQ(names_in(bundle()), (std::set<std::string>{"Contents"})) << "no probe left";
}

TEST_F(Updater, ATimedCheckThatMayNotInstallWaitsForAnAdministrator) {
  // Outside a bundle nothing may be replaced, and no probe is written.
  const fs::path loose = dir_ / "loose/bin/kestrova";
  fs::create_directories(loose.parent_path());
  kestrova_test::write_script(loose, "#!/bin/sh\n");
  // Set before `host()` is called, because the callback keeps a copy of the path. With no `.app`
  // folder around the program there is no bundle to swap.
  executable_ = loose;
  publish_good_update();

  kestrova_test::LogCapture log(kTarget);
  run(host(), false);
  // The second check finds the same update still waiting. It logs again, hence two events, but
  // `PENDING` is already true, so the count of emits stays at one.
  run(host(), false);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.level, "info");
    EXPECT_EQ(event.message, "update waits for an administrator");
    EXPECT_EQ(event.field("version"), "1.0.2");
  }
  EXPECT_TRUE(PENDING.load());
  EXPECT_EQ(calls_.emits.load(), 1) << "only the change is emitted";
  EXPECT_EQ(requests(kArchivePath), 0u) << "nothing is downloaded";
  EXPECT_EQ(names_in(dir_ / "loose/bin"), (std::set<std::string>{"kestrova"}));
  // The parent folder is listed too, because in a real bundle the folder around it is probed as
  // well.
  EXPECT_EQ(names_in(dir_ / "loose"), (std::set<std::string>{"bin"}));
  EXPECT_TRUE(calls_.restarts.empty());

  // No update any more: PENDING clears with one emit, then nothing is emitted or logged.
  service_.configure({{"manifest", {{"version", "1.0.1"}, {"platforms", Value::object()}}}});
  run(host(), false);
  EXPECT_FALSE(PENDING.load());
  // One emit for the change to true and one for the change back. The check after this one finds
  // the flag already false and adds none.
  EXPECT_EQ(calls_.emits.load(), 2);
  run(host(), false);
  EXPECT_EQ(calls_.emits.load(), 2);
  EXPECT_EQ(log.events().size(), 2u);
}

TEST_F(Updater, APlantedProbeLinkMakesTheBundleWaitAndIsNeverWrittenThrough) {
  kestrova_test::write_file(dir_ / "victim", "keep me");
  // Opening the probe name for writing in the ordinary way would follow this link and change
  // `victim`. The probe has to fail on a name that already exists, and the bundle then counts as
  // not replaceable.
  fs::create_symlink(dir_ / "victim", bundle() / std::string(kProbeName));
  publish_good_update();
  kestrova_test::LogCapture log(kTarget);
  run(host(), false);
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].message, "update waits for an administrator");
  EXPECT_TRUE(PENDING.load());
  EXPECT_EQ(kestrova_test::read_file(dir_ / "victim"), "keep me");
  EXPECT_EQ(kestrova_test::bundle_version(bundle()), "1.0.1");
  EXPECT_EQ(requests(kArchivePath), 0u);

  // The tray's forced check writes no probe and installs.
  run(host(), true);
  // The whole bundle is swapped, so the planted link goes away with the old version and does not
  // hinder the installation.
  EXPECT_EQ(kestrova_test::bundle_version(bundle()), "1.0.2");
  EXPECT_TRUE(PENDING.load()) << "only a check that finds no update clears it";
}

TEST_F(Updater, ABundleBesideAnUnwritableFolderIsNotReplaceable) {
  // The bundle is the user's, the folder that holds it is not.
  fs::permissions(dir_ / "install", fs::perms(0555));
  // Open to everyone, so the child can write inside the bundle and only the folder around it
  // stands in the way. Swapping a bundle renames entries of that folder, which takes write
  // permission there.
  fs::permissions(bundle(), fs::perms::all);
  // Permission bits do not hold back root, so the question is put in a child without privileges.
  // `host()` is called before the child starts, and the answer comes back as text.
  const std::string answers = kestrova_test::run_unprivileged([h = host()] { return replaceable(h) ? "1" : "0"; });
  // Restored before the checks, because the last one needs a writable folder, and so does removing
  // the temporary folder at the end.
  fs::permissions(dir_ / "install", fs::perms(0755));
  EXPECT_EQ(answers, "0");
  EXPECT_EQ(names_in(bundle()), (std::set<std::string>{"Contents"})) << "the probe inside was removed";
  EXPECT_TRUE(replaceable(host()));
}

TEST_F(Updater, AnAdministratorsBundleFailsCleanlyWithItsMessage) {
  publish_good_update();
  struct Case {
    const char* what;
    fs::perms folder;
    fs::perms bundle;
    std::string error;
    // How often the archive may be fetched before the refusal. The folder around the bundle is
    // found unwritable before the download, so 0; the bundle itself only when it is about to be
    // replaced, so 1.
    std::size_t downloads;
  };
  const Case cases[] = {
      {"folder not writable", fs::perms(0555), fs::perms::all,
       "this update needs an administrator: " + (dir_ / "install").string() + " cannot be changed by this user", 0},
      {"bundle not writable", fs::perms::all, fs::perms(0555),
       "this update needs an administrator: " + bundle().string() + " cannot be changed by this user", 1},
  };
  for (const auto& c : cases) {
    // Resets the count, so that `downloads` applies to one case and not to the sum so far.
    service_.clear_requests();
    fs::permissions(dir_ / "install", c.folder);
    fs::permissions(bundle(), c.bundle);
    // Uses `check` instead of `run`, because `check` returns the error, which the child can pass
    // back as text, while `run` would log it. The double stays in the parent, so the download
    // count can be read here.
    const std::string error = kestrova_test::run_unprivileged([h = host()] {
      const auto checked = check(h, true);
      return checked ? std::string("installed") : checked.error().to_string();
    });
    fs::permissions(dir_ / "install", fs::perms(0755));
    fs::permissions(bundle(), fs::perms(0755));
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(requests(kArchivePath), c.downloads) << c.what;
    expect_untouched();
  }
}

TEST_F(Updater, NoUpdateForAnOlderOrEqualVersionOr204) {
  // Not greater: no update, even without an entry for this platform.
  for (const char* version : {"1.0.1", "v1.0.1", "1.0.0", "0.9.9", "1.0.1-rc.1"}) {
    service_.configure({{"manifest", {{"version", version}, {"platforms", Value::object()}}}});
    kestrova_test::LogCapture log(kTarget);
    // Set again in each round, so that each check has something to clear and must emit exactly
    // once.
    PENDING.store(true);
    run(host(), false);
    EXPECT_TRUE(log.events().empty()) << version << ": " << log.events().front().message;
    EXPECT_FALSE(PENDING.load()) << version;
  }
  // A null manifest makes the double answer with status 204, which means no update and is not an
  // error.
  service_.configure({{"manifest", nullptr}});
  kestrova_test::LogCapture log(kTarget);
  run(host(), true);
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(requests(kArchivePath), 0u);
  // One emit for each of the five versions. The check after the 204 finds `PENDING` already false
  // and adds none.
  EXPECT_EQ(calls_.emits.load(), 5);
  expect_untouched();
}

TEST_F(Updater, SignatureAndArchiveFailuresLeaveTheBundleUntouched) {
  // A valid key pair, but not the one whose public half `host()` puts into the settings.
  kestrova_test::SigningKey other(dir_ / "other");
  const auto good = kestrova_test::bundle_entries("1.0.2");
  struct Case {
    const char* what;
    // Run inside the loop and not when the table is built, since each case publishes at the same
    // address and would overwrite the one before.
    std::function<void()> publish;
    const char* error;
  };
  const Case cases[] = {
      {"tampered archive",
       [&] {
         const fs::path archive = pack(good);
         const auto signature = key_.sign(archive, "version:1.0.2");
         // Writes a different archive to the path that was just signed, so the signature is
         // genuine but belongs to other bytes.
         kestrova_test::write_archive(archive, kestrova_test::bundle_entries("6.6.6"));
         publish("1.0.2", archive, signature);
       },
       "the update archive does not match its signature"},
      {"tampered trusted comment",
       [&] {
         const fs::path archive = pack(good);
         // The signature travels as base64 of minisign's text file, so it is decoded, edited and
         // encoded again.
         std::string text = kestrova_test::unbase64(key_.sign(archive, "timestamp:1\tversion:1.0.2"));
         // Both strings are 11 characters long, so a single digit changes and the rest of the file
         // keeps its layout. The archive still matches; the comment no longer does.
         text.replace(text.find("timestamp:1"), 11, "timestamp:2");
         publish("1.0.2", archive, kestrova_test::base64(text));
       },
       "trusted comment does not match its signature"},
      {"legacy signature",
       [&] {
         const fs::path archive = pack(good);
         publish("1.0.2", archive, key_.sign(archive, "version:1.0.2", true));
       },
       "only prehashed signatures (minisign -S) are accepted"},
      {"another key",
       [&] {
         const fs::path archive = pack(good);
         publish("1.0.2", archive, other.sign(archive, "version:1.0.2"));
       },
       "signed with another key"},
      {"older signed version",
       [&] {
         const fs::path archive = pack(good);
         // Key and archive are right, but the signed comment says 1.0.1. Without the comparison,
         // an old signed archive could be offered under a higher number in the manifest.
         publish("1.0.2", archive, key_.sign(archive, "version:1.0.1"));
       },
       "the update signature is for version \"1.0.1\", not 1.0.2"},
      {"equal version with another build",
       [&] {
         const fs::path archive = pack(good);
         // Build metadata after `+` does not count when versions are ranked, so 1.0.2+7 and 1.0.2
         // rank as equal. The signed version still has to be the same one, build included.
         publish("1.0.2", archive, key_.sign(archive, "version:1.0.2+7"));
       },
       "is for version \"1.0.2+7\""},
      {"newer signed version",
       [&] {
         const fs::path archive = pack(good);
         publish("1.0.2", archive, key_.sign(archive, "version:1.0.3"));
       },
       "is for version \"1.0.3\""},
      {"no version field",
       [&] {
         const fs::path archive = pack(good);
         publish("1.0.2", archive, key_.sign(archive, "timestamp:1\tfile:x"));
       },
       "names no version"},
      {"not a signature",
       [&] { publish("1.0.2", pack(good), kestrova_test::base64("not a signature")); },
       "the update signature cannot be read"},
      {"signed hostile archive",
       [&] {
         auto entries = good;
         // Properly signed, so this gets past the signature check and shows that `unpack` applies
         // its rules to signed archives too.
         entries.push_back(kestrova_test::file_entry("../../escape", "x"));
         const fs::path archive = pack(entries);
         publish("1.0.2", archive, key_.sign(archive, "version:1.0.2"));
       },
       "unpacking the update: entry \"../../escape\""},
      {"signed archive nested past any path",
       [&] {
         auto entries = good;
         entries.push_back(kestrova_test::file_entry(
             "Kestrova.app/Contents/Resources/" + kestrova_test::chain_name(PATH_MAX / 2) + "/file", "x"));
         const fs::path archive = pack(entries);
         publish("1.0.2", archive, key_.sign(archive, "version:1.0.2"));
       },
       "nested more than 64 levels deep"},
      {"signed archive of more entries than any bundle",
       [&] {
         auto entries = good;
         // These files alone reach the limit, so together with the entries of the bundle the
         // archive is certain to exceed it.
         for (std::size_t i = 0; i < kEntryLimit; ++i)
           entries.push_back(kestrova_test::file_entry("Kestrova.app/Contents/Resources/many/" + std::to_string(i), ""));
         const fs::path archive = pack(entries);
         publish("1.0.2", archive, key_.sign(archive, "version:1.0.2"));
       },
       "the update holds more than 10000 entries"},
      {"signed archive without the program",
       [&] {
         // Unpacks without error, so the missing program has to be noticed before the swap, or the
         // working version would be replaced by one that cannot start.
         const fs::path archive = pack({kestrova_test::folder_entry("Kestrova.app/Contents/")});
         publish("1.0.2", archive, key_.sign(archive, "version:1.0.2"));
       },
       "the update's bundle has no executable Contents/MacOS/kestrova"},
      {"archive not found",
       [&] {
         const fs::path archive = pack(good);
         publish("1.0.2", archive, key_.sign(archive, "version:1.0.2"));
         // Replaces the list of files but leaves the manifest just published in place, so the
         // update is still offered and its download gets a 404.
         service_.configure({{"files", Value::object()}});
       },
       "downloading the update: the download was answered with HTTP status 404"},
  };
  for (const auto& c : cases) {
    c.publish();
    PENDING.store(true);
    kestrova_test::LogCapture log(kTarget);
    run(host(), true);
    const auto events = log.events();
    // "installing update" is logged before the download starts, so a failure at any later step
    // comes second.
    ASSERT_EQ(events.size(), 2u) << c.what;
    EXPECT_EQ(events[0].message, "installing update");
    EXPECT_EQ(events[1].level, "warn");
    EXPECT_EQ(events[1].message, "update failed");
    EXPECT_NE(events[1].field("error").find(c.error), std::string::npos) << c.what << ": " << events[1].field("error");
    expect_untouched();
    EXPECT_FALSE(fs::exists(dir_ / "escape"));
    // Neither way of restarting may be used, as the old program goes on running.
    EXPECT_TRUE(calls_.restarts.empty() && calls_.exits.empty()) << c.what;
    EXPECT_TRUE(PENDING.load()) << "a failure keeps PENDING: " << c.what;
    EXPECT_FALSE(BUSY.load());
  }
  // `PENDING` was true before each check and stayed true, so across the whole table there was no
  // change to emit.
  EXPECT_EQ(calls_.emits.load(), 0);
}

TEST_F(Updater, ManifestAndSettingsFailuresAreLoggedAndClearBusy) {
  const fs::path archive = pack(kestrova_test::bundle_entries("1.0.2"));
  const std::string signature = key_.sign(archive, "version:1.0.2");
  const auto manifest_with = [&](Value platforms) {
    return Value{{"manifest", {{"version", "1.0.2"}, {"platforms", std::move(platforms)}}}};
  };
  struct Case {
    const char* what;
    // Takes the `Host` by reference: some cases make the service misbehave, others spoil the
    // settings, and both go through the same loop.
    std::function<void(Host&)> prepare;
    const char* error;
  };
  const Case cases[] = {
      {"server error",
       [&](Host&) { service_.script(kManifestPath, {{"kind", "status"}, {"status", 500}}); },
       "the update manifest was answered with HTTP status 500"},
      {"not JSON",
       [&](Host&) { service_.script(kManifestPath, {{"kind", "raw"}, {"status", 200}, {"body", "<html>"}}); },
       "the update manifest cannot be read"},
      {"too large",
       [&](Host&) { service_.script(kManifestPath, {{"kind", "size"}, {"size", 1024 * 1024 + 1}}); },
       "fetching the update manifest: the reply is larger than 1048576 bytes"},
      {"redirect to http",
       [&](Host&) {
         // The first request goes over https and only the redirect leads to plain http, so the
         // rule has to hold for redirects as well as for the configured address.
         service_.script(kManifestPath, {{"kind", "raw"}, {"status", 302}, {"body", ""},
                                         {"headers", {{"Location", "http://127.0.0.1:9/latest.json"}}}});
       },
       "fetching the update manifest"},
      {"no platform entry",
       [&](Host&) {
         // The entry is complete but under another platform's key. Since 1.0.2 is newer than the
         // running version, the lack of a matching entry is an error here, unlike for a version
         // that is not newer.
         service_.configure(manifest_with({{"darwin-x86_64-app", {{"url", "https://x/a"}, {"signature", signature}}}}));
       },
       "the update manifest has no download for this platform"},
      {"plain http download",
       [&](Host&) {
         service_.configure(
             manifest_with({{platform_keys().front(), {{"url", "http://127.0.0.1:9/a"}, {"signature", signature}}}}));
       },
       "the update's download address is not https"},
      {"nobody listening",
       [&](Host& h) { h.settings.endpoint = service_.fault_url("refused") + std::string(kManifestPath); },
       "fetching the update manifest: could not connect to 127.0.0.1"},
      {"unknown certificate authority", [&](Host& h) { h.settings.ca_file.clear(); }, "fetching the update manifest"},
      {"no key in the build", [&](Host& h) { h.settings.pubkey = " "; },
       "the update settings cannot be used: this build has no update key"},
      {"not a key", [&](Host& h) { h.settings.pubkey = kestrova_test::base64("x"); },
       "the update settings cannot be used: the update key cannot be read"},
      {"http endpoint", [&](Host& h) { h.settings.endpoint = "http://127.0.0.1:9/latest.json"; },
       "the update settings cannot be used: the manifest address is not https"},
  };
  for (const auto& c : cases) {
    service_.clear_faults();
    // The fallback offers no update. If a case failed to cause its fault, the check would succeed
    // without logging and clear `PENDING`, and the checks below would catch it.
    service_.configure({{"manifest", {{"version", "1.0.1"}, {"platforms", Value::object()}}}});
    Host h = host();
    c.prepare(h);
    PENDING.store(true);
    kestrova_test::LogCapture log(kTarget);
    run(h, false);
    const auto events = log.events();
    // Just the failure, with no "installing update" before it: these cases stop before an
    // installation begins.
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].level, "warn");
    EXPECT_EQ(events[0].message, "update failed");
    EXPECT_NE(events[0].field("error").find(c.error), std::string::npos) << c.what << ": " << events[0].field("error");
    EXPECT_FALSE(BUSY.load()) << c.what;
    EXPECT_TRUE(PENDING.load()) << c.what;
  }
  EXPECT_EQ(requests(kArchivePath), 0u);
  expect_untouched();
}

TEST_F(Updater, OneCheckAtATime) {
  // Both orders, because a forced check must give way to a running timed one just as the reverse.
  for (const bool first_forced : {false, true}) {
    service_.clear_requests();
    // Keeps the first check waiting for its manifest until `release_held`, so the second one is
    // sure to start while the first is under way.
    service_.script(kManifestPath, {{"kind", "hold"}, {"seconds", 60}});
    std::thread first([&] { run(host(), first_forced); });
    // Once the request has arrived, the first check is past the point where it sets `BUSY`, so the
    // next line does not depend on thread timing.
    service_.wait_for_requests(1, kManifestPath);
    ASSERT_TRUE(BUSY.load());

    kestrova_test::LogCapture log(kTarget);
    // Returns at once, without waiting for the first check; otherwise this call would hang, since
    // the reply is released further down.
    run(host(), !first_forced);
    EXPECT_EQ(requests(kManifestPath), 1u) << "the second check fetched nothing";
    EXPECT_TRUE(log.events().empty());

    service_.release_held();
    // Waits for the first check to end, so that `BUSY` is read after it has been cleared.
    first.join();
    EXPECT_FALSE(BUSY.load());
    run(host(), !first_forced);
    EXPECT_EQ(requests(kManifestPath), 2u) << "another check starts at once afterwards";
  }
}

TEST_F(Updater, TimedChecksComeAfterTheirWaits) {
  service_.script(kManifestPath, {{"kind", "status"}, {"status", 503}});
  std::vector<std::chrono::seconds> slept;
  std::vector<std::size_t> checks_before;
  Host h = host();
  // Replaces the wait and takes note of how many checks came before it. It returns true three
  // times and false on the fourth call, which ends `check_loop`, so three checks run in no real
  // time.
  h.sleep = [&](std::chrono::seconds duration) {
    slept.push_back(duration);
    checks_before.push_back(requests(kManifestPath));
    return slept.size() < 4;
  };
  kestrova_test::LogCapture log(kTarget);
  check_loop(h);
  using std::chrono::seconds;
  // Two minutes before the first check, then six hours before each further one.
  EXPECT_EQ(slept, (std::vector<seconds>{seconds(120), seconds(21'600), seconds(21'600), seconds(21'600)}));
  // No request before the first wait and one more before each later one, so the loop waits first
  // and checks once after each wait.
  EXPECT_EQ(checks_before, (std::vector<std::size_t>{0, 1, 2, 3}));
  ASSERT_EQ(log.events().size(), 1u) << "the failed first check is followed by the usual wait";
  EXPECT_EQ(log.events()[0].message, "update failed");
}

TEST(ExecProgram, ReplacesTheProcessWithTheArgumentsOrEndsWithStatusOne) {
  kestrova_test::TempDir dir;
  const fs::path program = dir / "Kestrova.app/Contents/MacOS/kestrova";
  fs::create_directories(program.parent_path());
  // `printf` repeats its format for each argument, so the script writes its own path and its
  // arguments, each followed by `|`, to `ran` beside itself. Status 7 cannot be confused with the
  // 1 of a failed start.
  kestrova_test::write_script(program, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"$(dirname \"$0\")/ran\"\nexit 7\n");
  struct Case {
    fs::path executable;
    int status;
  };
  // The first program exists and ends with its own status 7; the second does not, so the child has
  // to end with 1.
  for (const auto& c : {Case{program, 7}, Case{dir / "missing", 1}}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Called in the child alone, because it does not return: either the script takes over the
    // process or the process ends. In the parent it would end the test run.
    if (child == 0) exec_program(c.executable, {"--hidden", "two words"});
    EXPECT_EQ(kestrova_test::wait_for_exit(child, std::chrono::seconds(60)), c.status) << c.executable;
  }
  // `two words` arrives as one argument, so no shell has split the command line. The second case
  // started nothing, so the file still holds the output of the first.
  EXPECT_EQ(kestrova_test::read_file(program.parent_path() / "ran"), program.string() + "|--hidden|two words|");
}

}  // namespace
}  // namespace kestrova_app::updater
