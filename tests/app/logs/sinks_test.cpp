/*
 * Checks what reaches the log file and the forward callback when events pass through
 * `logs::Sinks`, and what `logs::init` sets up behind the KLOG macros. The tests that run in this
 * process give a `Sinks` an already opened `RotatingFile` in a temporary folder, push events in
 * with `emit` and read the result back with `lines_of`. The diagnostics switch and the
 * `logs::init` setup belong to the whole process, so those tests run in a child through
 * `EXPECT_EXIT` and answer with its exit code. Where the file matters, the parent then reads what
 * the child left on disk.
 */
#include "kestrova_app/logs/sinks.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace logs = kestrova_app::logs;
namespace klog = kestrova_core::log;
namespace json = kestrova_core::json;
namespace fs = std::filesystem;
using kestrova_test::TempDir;

namespace {

// 250'000'000 ns is a quarter second, which a double holds exactly, so the forwarded time can be
// compared with `==` to 1740816930.25. In the file the same instant reads 08:15:30.250Z.
kestrova_core::TimeStamp fixed_clock() { return {1740816930, 250'000'000}; }
// Five seconds before 1970. The line is still written, with its time held at
// 1970-01-01T00:00:00.000Z.
kestrova_core::TimeStamp before_epoch() { return {-5, 0}; }

// A missing file gives an empty list, so a wrong path shows up as a wrong line count and not as an
// exception.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The event only borrows its fields: the array behind the braces lives until the calling statement
// ends, so nothing may hold on to the span after `on_event` returns.
void emit(logs::Sinks& sinks, klog::Level level, std::string_view target, std::string_view message,
          std::initializer_list<klog::Field> fields = {}) {
  sinks.on_event(klog::Event{level, target, message, std::span<const klog::Field>(fields.begin(), fields.size())});
}

logs::RotatingFile opened(const fs::path& folder) {
  logs::RotatingFile file(folder, logs::kFileLimitBytes, logs::kKeepFiles);
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a file.
  EXPECT_TRUE(file.reopen());
  return file;
}

}  // namespace

TEST(Sinks, WritesMaskedLinesFromTheFileLevelUp) {
  TempDir dir;
  // The first level is the file's, the second the forward callback's. With no callback only the
  // first one matters here.
  logs::Sinks sinks(opened(dir.path()), nullptr, klog::Level::debug, klog::Level::info, &fixed_clock);
  emit(sinks, klog::Level::trace, "kestrova_app::agent", "dropped");
  // Only the part after the word "code" is masked, and the number 4 stays a number. Fields share
  // one object with the fixed keys, sorted by name, so "code" comes before "level".
  emit(sinks, klog::Level::debug, "kestrova_app::agent", "paired", {{"code", "code 7K3MQ9TB"}, {"seq", 4}});
  // Opens the same file a second time while the first sink still has it open. Opening must append,
  // or the "paired" line would be lost.
  logs::Sinks early(opened(dir.path()), nullptr, klog::Level::debug, klog::Level::info, &before_epoch);
  emit(early, klog::Level::warn, "window", "");
  EXPECT_EQ(lines_of(dir / "kestrova.log"),
            (std::vector<std::string>{
                R"({"code":"code ***","level":"debug","message":"paired","seq":4,"target":"kestrova_app::agent",)"
                R"("ts":"2025-03-01T08:15:30.250Z"})",
                R"({"level":"warn","message":"","target":"window","ts":"1970-01-01T00:00:00.000Z"})"}));
}

TEST(Sinks, WithoutAFileNothingIsWrittenAndNothingFails) {
  logs::Sinks sinks(std::nullopt, nullptr, klog::Level::debug, klog::Level::info);
  EXPECT_FALSE(sinks.has_file());
  emit(sinks, klog::Level::error, "kestrova_app::agent", "nowhere");
}

TEST(Sinks, ManyThreadsWriteWholeLinesOnly) {
  TempDir dir;
  logs::Sinks sinks(opened(dir.path()), nullptr, klog::Level::debug, klog::Level::info);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread pads with its own letter and length, from 200 characters for thread 0 to 459
      // for thread 7, so a line mixed from two threads fails to parse or has the wrong length.
      const std::string padding(200 + 37 * t, 'a' + t);
      for (int i = 0; i < kLines; ++i)
        emit(sinks, klog::Level::info, "kestrova_app::monitor", "tick", {{"thread", t}, {"i", i}, {"pad", padding}});
    });
  for (auto& thread : threads) thread.join();

  const auto lines = lines_of(dir / "kestrova.log");
  // 8 threads times 500 lines is 4000. Only the current file is read, so all of them must fit
  // below `kFileLimitBytes`; a rotation would move some to another file.
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    auto value = json::parse(line);
    ASSERT_TRUE(value) << line;
    const int t = (*value)["thread"].get<int>();
    // Each thread's lines arrive whole and in its own order.
    EXPECT_EQ((*value)["i"].get<int>(), next[t]++);
    EXPECT_EQ((*value)["pad"].get<std::string>().size(), std::size_t(200 + 37 * t));
  }
}

// The child exits with 0 only if the count is 0 before the switch, 1 while it is on and still 1
// after it is off. Of the three events sent while it is on, the debug one is below the forward
// level and the `kestrova_body` one is held back by its target, even at error level.
TEST(SinksDeathTest, ForwardsOnlyWhileThePageHasSwitchedDiagnosticsOn) {
  // The switch is process-wide and its "set by the page" half never resets: a fresh process.
  EXPECT_EXIT(
      {
        std::vector<logs::ForwardRecord> records;
        logs::Sinks sinks(std::nullopt, [&](logs::ForwardRecord r) { records.push_back(std::move(r)); },
                          klog::Level::debug, klog::Level::info, &fixed_clock);
        emit(sinks, klog::Level::error, "kestrova_app::agent", "before the page");
        const bool none_before = records.empty();
        logs::set_diagnostics_switch(true);
        emit(sinks, klog::Level::info, "kestrova_app::agent", "token abc", {{"email", "a@b.c"}, {"n", 1}});
        emit(sinks, klog::Level::debug, "kestrova_app::agent", "below the forward level");
        emit(sinks, klog::Level::error, "kestrova_body", "bodies stay home");
        const bool one_on = records.size() == 1 && records[0].message == "token ***" &&
                            json::dump(records[0].fields) == R"({"email":"***","n":1})" &&
                            records[0].level == klog::Level::info && records[0].time == 1740816930.25;
        logs::set_diagnostics_switch(false);
        emit(sinks, klog::Level::error, "kestrova_app::agent", "switched off");
        std::_Exit(none_before && one_on && records.size() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

namespace {

// How many descriptors of this process are open on `path`.
int descriptors_on(const fs::path& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Links to pipes or sockets name no real path. The `error_code` form turns these into "not
    // equal", where the plain form would throw.
    if (fs::equivalent(fs::read_symlink(entry.path(), ec), path, ec)) ++count;
  }
  return count;
}

}  // namespace

TEST(LogInitDeathTest, SetsUpTheFileOnceAndFiltersTargets) {
  TempDir dir;
  // Neither folder level exists yet, so `init` has to create both.
  const fs::path folder = dir / "state" / "dalvene.zaviri.kestrova";
  // Three calls of `init`, one open descriptor and no "elsewhere" folder: the first call wins, and
  // later ones do nothing whatever folder they name.
  EXPECT_EXIT(
      {
        logs::init(folder);
        logs::init(folder);
        logs::init(dir / "elsewhere");
        KLOG_DEBUG("kestrova_app::agent", "written", {"seq", 1});
        KLOG_INFO("hyper::client", "package chatter");
        KLOG_WARN("hyper::client", "package warning");
        KLOG_TRACE("kestrova_app::agent", "never");
        KLOG_DEBUG("kestrova_body", "body");
        std::_Exit(descriptors_on(folder / "kestrova.log") == 1 && !fs::exists(dir / "elsewhere") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  const auto lines = lines_of(folder / "kestrova.log");
  // The five macros leave three lines. A `hyper` target needs warn, the `kestrova` targets pass
  // from debug up, and trace is dropped. `_Exit` runs no destructors, so each line must be in the
  // file by the time its macro returns.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("message":"written")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("message":"package warning")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("target":"kestrova_body")"), std::string::npos);
}

TEST(LogInitDeathTest, RunsOnWithoutAFileWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the folder fails. Both
  // `init` and the later error event must survive that.
  std::ofstream(dir / "plain-file").close();
  EXPECT_EXIT(
      {
        logs::init(dir / "plain-file" / "logs");
        KLOG_ERROR("kestrova_app::agent", "nowhere to go");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LogInitDeathTest, AFullFileFromAnEarlierRunRotatesFirst) {
  TempDir dir;
  std::ofstream(dir / "kestrova.log").close();
  // Grown to exactly the limit, so even the shortest line would go past it and has to rotate
  // first.
  fs::resize_file(dir / "kestrova.log", logs::kFileLimitBytes);
  EXPECT_EXIT(
      {
        logs::init(dir.path());
        KLOG_WARN("kestrova_app::run", "Kestrova started");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(fs::file_size(dir / "kestrova.log.1"), logs::kFileLimitBytes);
  EXPECT_EQ(lines_of(dir / "kestrova.log").size(), 1u);
}

TEST(LogSwitch, ReadsOffWordsInAnyCase) {
  // Only the whole word counts: " false" with a leading space and "nope" both leave the switch on,
  // and so does an empty value.
  for (const char* off : {"0", "no", "off", "false", "FALSE", "Off", "nO"}) EXPECT_FALSE(logs::switch_on(off)) << off;
  for (const char* on : {"true", "", "1", "yes", "on", " false", "nope"}) EXPECT_TRUE(logs::switch_on(on)) << on;
  EXPECT_TRUE(logs::file_enabled());
}
