// The settings store as the page drives it: "settings.json" in a data folder of the test's own,
// loaded, changed and saved through the store's page commands.
#include "kestrova_shell/services.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace commands = kestrova_app::commands;
using kestrova_core::json::Value;
using kestrova_test::Answer;
using kestrova_test::read_file;
using kestrova_test::RecordingResponder;
using kestrova_test::write_file;

// Where state files that do not parse are reported.
constexpr std::string_view kStateTarget = "kestrova_app::agent";

// Each test gets an empty data folder and its own PageServices, and reaches the store through
// handle() with the commands a page would send.
class SettingsStore : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "settings.json"; }
  fs::path aside() const { return dir_ / "settings.json.bad"; }

  // Sends "load" as "plugin:store|load" and so on. The answer is read as soon as handle() returns,
  // so these commands must answer before then; one that answers later fails the expectation.
  Answer call(const std::string& command, Value args) {
    // Shared because the responder inside the invocation fills it in while this function keeps
    // hold of it to read the result.
    auto answer = std::make_shared<Answer>();
    commands::Invocation invocation{"plugin:store|" + command, std::move(args),
                                    std::make_unique<RecordingResponder>(answer)};
    services_.handle(invocation);
    EXPECT_TRUE(answer->answered) << command;
    return *answer;
  }

  // Opens the settings file as the page does; answers its resource id.
  std::int64_t load() {
    // Asks for no automatic saving, so the tests write through an explicit "save".
    const Answer opened =
        call("load", {{"path", "settings.json"}, {"options", {{"autoSave", false}, {"defaults", Value::object()}}}});
    EXPECT_TRUE(opened.ok) << opened.value.dump();
    // An answer that is no integer becomes -1, so a failed load shows up as failed expectations
    // instead of an exception from get().
    return opened.value.is_number_integer() ? opened.value.get<std::int64_t>() : -1;
  }

  // Answers an array of [key, value] pairs, not an object, which lets the tests check the order of
  // members too.
  Value entries(std::int64_t rid) {
    const Answer listed = call("entries", {{"rid", rid}});
    EXPECT_TRUE(listed.ok) << listed.value.dump();
    return listed.value;
  }

  // "set" changes the open store and "save" writes it out; both must succeed.
  void set_and_save(std::int64_t rid, const std::string& key, Value value) {
    EXPECT_TRUE(call("set", {{"rid", rid}, {"key", key}, {"value", std::move(value)}}).ok) << key;
    const Answer saved = call("save", {{"rid", rid}});
    EXPECT_TRUE(saved.ok) << saved.value.dump();
  }

  // Must stay above services_, whose initialiser uses its path; it is also destroyed after it, so
  // the folder outlives the store.
  kestrova_test::TempDir dir_;
  // Stays null: the store commands used here run without a panel window.
  kestrova_shell::PanelWindow* window_ = nullptr;
  kestrova_shell::PageServices services_{dir_.path(), window_};
};

TEST_F(SettingsStore, LoadsChangesAndSavesTheFile) {
  // No file yet: an empty store, and the first save makes the file.
  kestrova_test::LogCapture log(kStateTarget);
  const std::int64_t fresh = load();
  EXPECT_EQ(entries(fresh), Value::array());
  set_and_save(fresh, "appearance", "dark");
  // Compares the exact text: compact JSON with no newline at the end.
  EXPECT_EQ(read_file(file()), R"({"appearance":"dark"})");

  // Changed on disk behind the store opened above, so the next load has to read the file again,
  // not answer from what it holds in memory.
  write_file(file(), R"({"language":"fr","appearance":"light","unknown":[1,{"a":null}]})");
  const std::int64_t rid = load();
  EXPECT_EQ(entries(rid), Value::parse(R"([["language","fr"],["appearance","light"],["unknown",[1,{"a":null}]]])"));
  // Null is stored as a value and does not remove the member. "language" keeps its first place,
  // and the member the page does not know survives the save.
  set_and_save(rid, "language", nullptr);
  EXPECT_EQ(read_file(file()), R"({"language":null,"appearance":"light","unknown":[1,{"a":null}]})");
  EXPECT_FALSE(fs::exists(aside()));
  EXPECT_TRUE(log.events().empty());

  // A path leading out of the data folder is refused, with the reason as the answer's value.
  const Answer elsewhere = call("load", {{"path", "../settings.json"}});
  EXPECT_FALSE(elsewhere.ok);
  EXPECT_EQ(elsewhere.value, "the settings store opens only settings.json");
}

TEST_F(SettingsStore, AFileThatDoesNotParseIsKeptAsideAndLoggedBeforeTheFirstSave) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // Each error is a part of the logged text. "\xe7" stands apart from "ais" because a hex escape
  // would swallow the "a". The NUL case passes its length, 21 bytes of object, the NUL and 7 more,
  // making 29; without it the string would end at the NUL and parse.
  const Case cases[] = {
      {"cut short", R"({"appearance":"dark","lang)", "parse error"},
      {"a member twice", R"({"appearance":"dark","appearance":"light"})", "repeated member \"appearance\""},
      {"a Latin-1 byte", "{\"language\":\"fran\xe7" "ais\"}", "parse error"},
      {"text after a NUL", std::string("{\"appearance\":\"dark\"}\0{\"x\":1}", 29), "a NUL byte"},
      {"too deep", "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", "nested too deeply"},
      {"an array", R"([["appearance","dark"]])", "not an object"},
  };
  for (const auto& c : cases) {
    // Clears what the round before left, so the file found aside below was put there by this load.
    fs::remove(aside());
    write_file(file(), c.text);
    kestrova_test::LogCapture log(kStateTarget);
    const std::int64_t rid = load();
    EXPECT_EQ(entries(rid), Value::array()) << c.what;
    // The move happens on loading, before any save: the name is free again and the bytes are
    // unchanged under the other one.
    EXPECT_FALSE(fs::exists(file())) << c.what;
    EXPECT_EQ(read_file(aside()), c.text) << c.what;
    const auto events = log.events();
    // Fatal, because events[0] is read next. The capture is new in each round, so one event means
    // one report per load.
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].level, "warn");
    EXPECT_EQ(events[0].message, "state file not parsed, kept aside");
    EXPECT_EQ(events[0].field("path"), file().string());
    EXPECT_EQ(events[0].field("aside"), aside().string());
    EXPECT_NE(events[0].field("error").find(c.error), std::string::npos) << c.what << ": " << events[0].field("error");

    // The first change writes a new file; the one kept aside stays as it was.
    set_and_save(rid, "appearance", "dark");
    EXPECT_EQ(read_file(file()), R"({"appearance":"dark"})") << c.what;
    // The save must not touch the copy, which holds the user's only original.
    EXPECT_EQ(read_file(aside()), c.text) << c.what;
  }
}

// Unlike a file that does not parse, one that cannot be read stays in place on loading and is
// moved when a save needs its name.
TEST_F(SettingsStore, AFileThatCannotBeReadOpensEmptyAndIsKeptAsideWhenAChangeIsSaved) {
  struct Case {
    const char* what;
    // Returns void so that a fatal assertion can be used inside it.
    std::function<void()> make;
    bool bound;  // loaded bound by permission bits (the tests run as root in CI)
    const char* error;
  };
  const Case cases[] = {
      {"unreadable",
       [&] {
         write_file(file(), R"({"language":"fr"})");
         fs::permissions(file(), fs::perms::none);
       },
       true, "Permission denied"},
      // Opening a FIFO for reading would wait for a writer: the panel would hang for good.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, false, "not a regular file: a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both names must be free: the round before ended with a new settings file and one aside, and
    // mkfifo fails on a name that exists.
    fs::remove(file());
    fs::remove(aside());
    // A fatal assertion inside the lambda leaves just the lambda; this wrapper makes it end the
    // test.
    ASSERT_NO_FATAL_FAILURE(c.make());
    // Reads the type without opening the file, so it works without read permission and does not
    // block on the FIFO.
    const fs::file_type was = fs::symlink_status(file()).type();
    kestrova_test::LogCapture log(kStateTarget);
    std::int64_t rid = -1;
    // The page opens the store twice (a reload): neither opening moves or replaces the file.
    for (int opening = 0; opening < 2; ++opening) {
      const auto step = [&] { rid = load(); };
      if (c.bound) kestrova_test::run_bound_by_permissions(step);
      else step();
      EXPECT_EQ(entries(rid), Value::array());
      EXPECT_EQ(fs::symlink_status(file()).type(), was);
      EXPECT_FALSE(fs::exists(aside()));
    }
    auto events = log.events();
    // One event for each of the two openings.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "state file not read");
    EXPECT_NE(events[0].field("error").find(c.error), std::string::npos) << events[0].field("error");

    set_and_save(rid, "appearance", "dark");
    EXPECT_EQ(read_file(file()), R"({"appearance":"dark"})");
    // The type is unchanged, so a FIFO is still a FIFO: the file itself was moved, not its
    // contents copied.
    EXPECT_EQ(fs::symlink_status(aside()).type(), was);
    // Taken again for the event the save added: two from the openings, then this one at index 2.
    events = log.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].message, "state file not read, kept aside");
    EXPECT_EQ(events[2].field("aside"), aside().string());
  }
}

}  // namespace
