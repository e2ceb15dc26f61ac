/*
 * Checks the saved records of the agent and the monitor, first as text and then as files. The text
 * tests turn a record into JSON and parse it back, or feed the parser hand-written input, so they
 * pin both the exact format and what is refused. The file tests give each case a fresh temporary
 * folder and go through agent::StateFile, which both record types share. There, content that does
 * not parse yields a default record and is moved to a neighbour ending in ".bad".
 */
#include "kestrova_app/agent/saved.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "kestrova_app/monitor/saved.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/vault/write.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace agent = kestrova_app::agent;
namespace monitor = kestrova_app::monitor;
namespace json = kestrova_core::json;
using kestrova_test::TempDir;

namespace {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are flushed before the
  // caller goes on to load the file.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  return kestrova_core::vault::read_file(path).value();
}

}  // namespace

TEST(AgentSaved, DefaultAndFullRecordsRoundTrip) {
  // The whole text is compared, so member order and the explicit nulls for absent values are part
  // of the format.
  EXPECT_EQ(json::dump(agent::to_json(agent::Saved{})),
            R"({"consentSeen":false,"owner":null,"instantDb":null,"localeSent":null})");
  agent::Saved full{true, "u-1", 75.0, "de-CH"};
  const auto text = json::dump(agent::to_json(full));
  EXPECT_EQ(text, R"({"consentSeen":true,"owner":"u-1","instantDb":75.0,"localeSent":"de-CH"})");
  EXPECT_EQ(agent::parse_saved(text), full);
}

TEST(AgentSaved, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<agent::Saved> want;  // nullopt: the file is invalid
  };
  // Only consentSeen is required, and it must be a real boolean. The other members may be absent
  // or null, unknown ones are ignored, and the integer 75 reads as 75.0. A wrong type, a repeated
  // member or anything but whitespace after the object refuses the whole text.
  const Case cases[] = {
      {R"({"consentSeen":true})", agent::Saved{true, {}, {}, {}}},
      {R"({"consentSeen":false,"owner":null,"instantDb":null,"localeSent":null})", agent::Saved{}},
      {R"({"consentSeen":true,"instantDb":75})", agent::Saved{true, {}, 75.0, {}}},
      {R"({"consentSeen":true,"extra":[1,2],"owner":"u"})", agent::Saved{true, "u", {}, {}}},
      {" \n{\"consentSeen\":true}\n ", agent::Saved{true, {}, {}, {}}},
      {R"({"owner":"u-1"})", std::nullopt},
      {R"({"consentSeen":"true","owner":"u-1"})", std::nullopt},
      {R"({"consentSeen":null})", std::nullopt},
      {R"({"consentSeen":true,"owner":5})", std::nullopt},
      {R"({"consentSeen":true,"instantDb":"75"})", std::nullopt},
      {R"({"consentSeen":true,"consentSeen":false})", std::nullopt},
      {R"({"consentSeen":true} {})", std::nullopt},
      {R"({"consentSeen":tr)", std::nullopt},
      {R"([true,null,null,null])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = agent::parse_saved(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

TEST(AgentSaved, NulBytesAndDeepNestingAreRefusedBeforeParsing) {
  // The explicit length keeps the NULs: 20 bytes of valid JSON plus 3 make 23. Without it the
  // string would end at the first NUL and parse.
  EXPECT_FALSE(agent::parse_saved(std::string("{\"consentSeen\":true}\0\0\0", 23)));
  // The 600 arrays sit inside the object, so nesting reaches 601 levels. An unknown member is
  // otherwise ignored, which leaves depth as the reason for refusal.
  std::string deep = R"({"consentSeen":true,"x":)" + std::string(600, '[') + std::string(600, ']') + "}";
  EXPECT_FALSE(agent::parse_saved(deep));
  // Brackets inside texts do not count as nesting.
  std::string quoted = R"({"consentSeen":true,"x":")" + std::string(600, '[') + "\"}";
  EXPECT_TRUE(agent::parse_saved(quoted));
}

TEST(AgentSaved, NonFiniteLimitIsWrittenAsNullAndReadBackAbsent) {
  agent::Saved saved{false, {}, std::numeric_limits<double>::infinity(), {}};
  // JSON has no infinity, so the limit is dumped as null, and null reads as absent. The record
  // stays readable but loses that value.
  auto back = agent::parse_saved(json::dump(agent::to_json(saved)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->instant_db, std::nullopt);
}

TEST(StateFile, MissingFileGivesTheDefaultAndLeavesNothingBehind) {
  TempDir dir;
  agent::StateFile file(dir / "agent.json");
  EXPECT_EQ(agent::load_saved(file), agent::Saved{});
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StateFile, UnparsableFileIsKeptAsideAndLogged) {
  // Created outside the loop so that it gathers the warnings of all three cases, one for each
  // load.
  kestrova_test::LogCapture log("kestrova_app::agent");
  // The last text is valid JSON with a wrong member type: a file is set aside when the record is
  // refused, not just when the syntax is broken.
  for (std::string_view bad : {"", "{\"consentSeen\":tr", "{\"consentSeen\":\"yes\"}"}) {
    TempDir dir;
    write_file(dir / "agent.json", bad);
    // With an older kept file already there, the check below proves that the newest bad content
    // replaces it.
    write_file(dir / "agent.json.bad", "older");
    agent::StateFile file(dir / "agent.json");
    EXPECT_EQ(agent::load_saved(file), agent::Saved{});
    EXPECT_FALSE(std::filesystem::exists(dir / "agent.json"));
    EXPECT_EQ(read_file(dir / "agent.json.bad"), bad);
  }
  auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, "warn");
}

TEST(StateFile, WrittenRecordReadsBackAndReplacesTheOldFile) {
  TempDir dir;
  write_file(dir / "agent.json", R"({"consentSeen":false,"owner":"old"})");
  agent::Saved saved{true, "u-2", 81.5, "fr"};
  agent::StateFile file(dir / "agent.json");
  ASSERT_TRUE(agent::write_saved(file, saved));
  EXPECT_EQ(agent::load_saved(file), saved);
  // Masking with perms::all drops the file type and compares just the mode bits, which must be
  // exactly 0600 whatever the replaced file had.
  EXPECT_EQ(std::filesystem::status(dir / "agent.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

namespace {

// Every member that the default text below shows empty or null gets a value here, so one lost in
// writing or reading breaks the equality check.
monitor::Saved filled_monitor_record() {
  monitor::Saved saved;
  saved.curves.current = kestrova_core::listen::Estimator{"AirPods Pro", 3.5, true};
  saved.curves.parked["AirPods Max"] = {"AirPods Max", -2.0, false};
  saved.dose.add(1'700'000'000, 85.0, 600);
  saved.nudges.sent.push_back({1'700'000'000, "2023-11-14"});
  saved.frames["uid-1"] = kestrova_core::posture::math::GravityFrame::capture({0.1, -0.9, 0.2});
  saved.frame_pending = json::parse(
      R"({"airpods":{"key":"k","model":null},"date":"2023-11-14T22:13:20Z","upright":{"x":0.1,"y":-0.9,"z":0.2}})")
                            .value();
  return saved;
}

}  // namespace

TEST(MonitorSaved, RecordRoundTripsWithMembersInDeclarationOrder) {
  const auto saved = filled_monitor_record();
  const auto text = json::dump(monitor::to_json(saved));
  EXPECT_EQ(text.find("{\"curves\":"), 0u);
  EXPECT_LT(text.find("\"dose\":"), text.find("\"nudges\":"));
  EXPECT_LT(text.find("\"frames\":"), text.find("\"framePending\":"));
  auto back = monitor::parse_saved(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, saved);
  EXPECT_EQ(json::dump(monitor::to_json(monitor::Saved{})),
            R"({"curves":{"current":null,"parked":{}},"dose":{"hours":{}},"nudges":{"sent":[]},"frames":{},"framePending":null})");
}

// Unlike the agent's record, this one has no required member: whatever is missing keeps its
// default.
TEST(MonitorSaved, ReadingRules) {
  const auto dose_only = monitor::parse_saved(R"({"dose":{"hours":{"1699999200":0.5}}})");
  ASSERT_TRUE(dose_only);
  // The JSON key is text but the map is keyed by number. 1699999200 is 472222 × 3600, a whole hour
  // in Unix time; a key such as "x" is refused below.
  EXPECT_EQ(dose_only->dose.hours.at(1699999200), 0.5);
  EXPECT_EQ(dose_only->curves, kestrova_core::listen::Curves{});
  EXPECT_TRUE(dose_only->frames.empty());

  auto null_pending = monitor::parse_saved(R"({"framePending":null,"unknown":1})");
  ASSERT_TRUE(null_pending);
  EXPECT_EQ(null_pending->frame_pending, std::nullopt);

  const auto full = json::dump(monitor::to_json(filled_monitor_record()));
  for (const std::string& bad :
       {full + " {}", full.substr(0, full.size() / 2), std::string(R"({"dose":{"hours":{"x":1}}})"),
        std::string(R"({"frames":{"a":1}})"), std::string(R"({"dose":{"hours":{}},"dose":{"hours":{}}})"),
        std::string("[]")})
    EXPECT_FALSE(monitor::parse_saved(bad)) << bad;
}

TEST(MonitorSaved, UnparsableFileGivesTheDefaultAndIsKeptAside) {
  TempDir dir;
  const auto full = json::dump(monitor::to_json(filled_monitor_record()));
  // The text ends in three closing braces, so dropping three bytes leaves its objects open, as a
  // write cut short would.
  write_file(dir / "monitor.json", full.substr(0, full.size() - 3));
  agent::StateFile file(dir / "monitor.json");
  EXPECT_EQ(monitor::load_saved(file), monitor::Saved{});
  EXPECT_TRUE(std::filesystem::exists(dir / "monitor.json.bad"));
  // The same StateFile object must still accept a write after it has set a bad file aside.
  ASSERT_TRUE(monitor::write_saved(file, filled_monitor_record()));
  EXPECT_EQ(monitor::load_saved(file), filled_monitor_record());
}
