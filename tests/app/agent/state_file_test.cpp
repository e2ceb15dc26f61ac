// The state files' reader and writer against what may really lie at a state file's path: files
// it may not read, things that are no file, files too large; nothing there may be lost, and
// nothing may make the reader wait or hold more than the limit.
#include "kestrova_app/agent/state_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace agent = kestrova_app::agent;
namespace fs = std::filesystem;
namespace json = kestrova_core::json;
using kestrova_test::read_file;
using kestrova_test::write_file;

constexpr std::string_view kTarget = "kestrova_app::agent";
constexpr std::string_view kWritten = R"({"b":2})";

// The settings' reading: one JSON object.
kestrova_core::Result<json::Value> parse_object(std::string_view text) {
  auto value = agent::parse_state_text(text);
  if (value && !value->is_object()) return kestrova_core::fail("not an object");
  return value;
}

// The file's record, loaded on a thread that permission bits bind when `bound` (the tests run
// as root in CI).
std::optional<json::Value> load(agent::StateFile& file, bool bound) {
  std::optional<json::Value> loaded;
  const auto step = [&] { loaded = file.load<json::Value>(parse_object); };
  if (bound) kestrova_test::run_bound_by_permissions(step);
  else step();
  return loaded;
}

// A JSON object of exactly `bytes` bytes.
std::string object_of_size(std::size_t bytes) { return R"({"a":")" + std::string(bytes - 8, 'x') + R"("})"; }

fs::file_type kind(const fs::path& path) { return fs::symlink_status(path).type(); }

TEST(StateFile, WhatLiesAtThePathIsReadOrKeptButNeverLost) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // puts it at the path
    bool bound;                   // loaded bound by permission bits
    std::string loaded;           // the record read; empty for the default
    std::string message;          // the load's log line; empty for none
    std::string error;            // a part of that line's error
    bool needs_root = false;      // only root can give a file away
  };
  const std::string at_limit = object_of_size(agent::kMaxStateBytes);
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, false, "", "", ""},
      {"valid", [](const fs::path& p) { write_file(p, R"({"a":1})"); }, false, R"({"a":1})", "", ""},
      {"exactly the limit", [&](const fs::path& p) { write_file(p, at_limit); }, false, at_limit, "", ""},
      {"unreadable",
       [](const fs::path& p) {
         write_file(p, R"({"a":"mine"})");
         fs::permissions(p, fs::perms::none);
       },
       true, "", "state file not read", "Permission denied (os error 13)"},
      {"another user's",
       [](const fs::path& p) {
         write_file(p, R"({"a":"theirs"})");
         ASSERT_EQ(::chown(p.c_str(), kestrova_test::kUnprivilegedId, kestrova_test::kUnprivilegedId), 0);
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       },
       true, "", "state file not read", "Permission denied (os error 13)", true},
      {"a folder",
       [](const fs::path& p) { write_file(p / "inside", "kept"); },
       false, "", "state file not read", "not a regular file: a folder"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false, "",
       "state file not read", "not a regular file: a FIFO"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false, "",
       "state file not read", "not a regular file: a character device"},
      {"over the limit", [&](const fs::path& p) { write_file(p, at_limit + " "); }, false, "",
       "state file not parsed, kept aside", "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;  // nobody else can give a file to another user
    SCOPED_TRACE(c.what);
    kestrova_test::TempDir dir;
    const fs::path path = dir / "settings.json";
    const fs::path aside = dir / "settings.json.bad";
    ASSERT_NO_FATAL_FAILURE(c.make(path));
    const fs::file_type was = kind(path);

    kestrova_test::LogCapture log(kTarget);
    agent::StateFile file(path);
    const auto loaded = load(file, c.bound);
    EXPECT_TRUE(loaded.has_value() == !c.loaded.empty() && (!loaded || json::dump(*loaded) == c.loaded));
    auto events = log.events();
    if (c.message.empty()) {
      EXPECT_TRUE(events.empty()) << events.at(0).message;
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, "warn");
      EXPECT_EQ(events[0].message, c.message);
      EXPECT_EQ(events[0].field("path"), path.string());
      EXPECT_NE(events[0].field("error").find(c.error), std::string::npos) << events[0].field("error");
    }
    // What could not be read stays where it is until something is written.
    const bool unread = c.message == "state file not read";
    EXPECT_EQ(kind(path), unread || !c.loaded.empty() ? was : fs::file_type::not_found);

    ASSERT_TRUE(file.write(kWritten));
    EXPECT_EQ(read_file(path), kWritten);
    EXPECT_EQ(kind(aside), c.message.empty() ? fs::file_type::not_found : was);
    events = log.events();
    if (unread) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1].message, "state file not read, kept aside");
      EXPECT_EQ(events[1].field("aside"), aside.string());
      EXPECT_EQ(events[1].field("error"), events[0].field("error"));
    } else {
      EXPECT_EQ(events.size(), c.message.empty() ? 0u : 1u);
    }
  }
}

TEST(StateFile, AFileThatIsReadableAgainIsTakenInAndNotKeptAside) {
  kestrova_test::TempDir dir;
  const fs::path path = dir / "settings.json";
  write_file(path, R"({"a":"mine"})");
  fs::permissions(path, fs::perms::none);
  agent::StateFile file(path);
  EXPECT_FALSE(load(file, true));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  const auto loaded = load(file, true);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(json::dump(*loaded), R"({"a":"mine"})");
  ASSERT_TRUE(file.write(kWritten));
  EXPECT_FALSE(fs::exists(dir / "settings.json.bad"));
}

TEST(StateFile, AFileThatCannotBeKeptAsideIsNeverWrittenOver) {
  struct Case {
    const char* what;
    std::string text;
    bool unreadable;
    const char* message;  // logged when the write finds it cannot keep it aside
  };
  const Case cases[] = {
      {"unreadable", R"({"a":"mine"})", true, "state file not read and not kept aside"},
      {"not parsed", R"({"a":"mi)", false, "state file not parsed and not kept aside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kestrova_test::TempDir dir;
    const fs::path path = dir / "settings.json";
    // A folder with something in it cannot be replaced by a rename.
    write_file(dir / "settings.json.bad" / "older", "x");
    write_file(path, c.text);
    if (c.unreadable) fs::permissions(path, fs::perms::none);
    agent::StateFile file(path);
    EXPECT_FALSE(load(file, c.unreadable));

    kestrova_test::LogCapture log(kTarget);
    const auto refused = file.write(kWritten);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("could not be kept aside"), std::string::npos)
        << refused.error().to_string();
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(path), c.text);
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_NE(events[0].field("rename"), "");

    // Once the way is clear, the next write keeps it aside and writes.
    fs::remove_all(dir / "settings.json.bad");
    ASSERT_TRUE(file.write(kWritten));
    EXPECT_EQ(read_file(path), kWritten);
    EXPECT_EQ(read_file(dir / "settings.json.bad"), c.text);
  }
}

}  // namespace
