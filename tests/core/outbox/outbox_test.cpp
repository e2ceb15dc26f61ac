/*
 * Checks an outbox that keeps JSON lines in a folder: `append` numbers a line and adds it to the
 * pending file, `seal` cuts that file into batch files and applies retention, and `body` wraps one
 * batch for sending. Tests work on the real files, planting contents and reading the results back
 * byte for byte. What an outbox takes up when it opens, such as its sequence number or an
 * interrupted seal, has to be planted before the call to `open`. The fixture supplies a folder and
 * a fixed clock, so ages are exact.
 */
#include "kestrova_core/outbox/outbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace outbox = kestrova_core::outbox;
namespace json = kestrova_core::json;
namespace fs = std::filesystem;
using kestrova_core::TimeStamp;

namespace {

using kestrova_test::read_file;
using kestrova_test::write_file;

// `UTIME_OMIT` leaves the access time alone, so only the modification time changes. The assertion
// returns from this helper alone; the calling test carries on after a failure.
void set_mtime(const fs::path& path, TimeStamp when) {
  timespec times[2] = {{0, UTIME_OMIT}, {when.seconds, when.nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Splits at line feeds only: a carriage return or zero byte stays in its line, a last line without
// a line feed still counts, and a final line feed adds no empty line.
std::vector<std::string> lines_of(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in{std::string(bytes)};
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The parse result is dereferenced unchecked, so `text` must be valid JSON.
json::Value line(std::string_view text) { return *json::parse(text); }

// A line of exactly `length` bytes that is a whole JSON object.
std::string padded_line(std::size_t length) {
  // The head takes 23 bytes and the closing quote and brace 2, so `length` must be at least 25; a
  // smaller value would wrap around in the unsigned subtraction. A length of 30 gives five `x`.
  const std::string head = R"({"type":"event","pad":")";
  return head + std::string(length - head.size() - 2, 'x') + "\"}";
}

// GoogleTest builds a new fixture for each test, so no files carry over between tests. Outboxes
// from `open` share the one folder, and their clock reads `now_` through `this`, so they must not
// outlive the fixture.
class OutboxTest : public ::testing::Test {
 protected:
  outbox::Outbox open() {
    return outbox::Outbox::open(dir_.path(), [this] { return now_; });
  }
  fs::path file(std::string_view name) const { return dir_.path() / name; }
  fs::path pending() const { return file(outbox::kPendingFile); }

  kestrova_test::TempDir dir_;
  TimeStamp now_{1'700'000'000, 0};
};

}  // namespace

TEST_F(OutboxTest, AppendNumbersLinesAndWritesThemWithSortedKeys) {
  auto box = open();
  EXPECT_EQ(box.seq(), 0);
  auto first = box.append(line(R"({"type":"volume","route":"airpods","dbEst":80})"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // A `seq` the writer put there is replaced by the outbox's own number.
  ASSERT_TRUE(box.append(line(R"({"type":"event","ts":"t","seq":99,"name":"on"})")));
  EXPECT_EQ(read_file(pending()),
            "{\"dbEst\":80,\"route\":\"airpods\",\"seq\":1,\"type\":\"volume\"}\n"
            "{\"name\":\"on\",\"seq\":2,\"ts\":\"t\",\"type\":\"event\"}\n");
  // The number is stored as bare decimal text without a line feed, and it already counts the line
  // just written.
  EXPECT_EQ(read_file(file(outbox::kSeqFile)), "2");
  EXPECT_EQ(box.seq(), 2);
}

// A refused line is not an error: the outer result succeeds and the bool inside it is false. No
// number is used up and no file is created.
TEST_F(OutboxTest, RefusedLineChangesNothing) {
  auto box = open();
  auto refused = box.append(line(R"({"type":"volume","route":"airpods","dbEst":150.5})"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(box.seq(), 0);
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_FALSE(fs::exists(file(outbox::kSeqFile)));
}

TEST_F(OutboxTest, OpenReadsTheSequenceNumber) {
  struct Case {
    const char* text;
    std::int64_t seq;
  };
  // Surrounding white space and a single sign are accepted, and both ends of the 64-bit range are
  // read exactly. Anything else gives 0, including a value one past the maximum, which is not
  // clamped.
  const Case cases[] = {
      {" 41\n", 41},
      {"+7", 7},
      {"-5", -5},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"abc", 0},
      {"+", 0},
      {"", 0},
      {"1 2", 0},
      {"+-5", 0},
      {"12abc", 0},
  };
  for (const auto& c : cases) {
    write_file(file(outbox::kSeqFile), c.text);
    EXPECT_EQ(open().seq(), c.seq) << '"' << c.text << '"';
  }
  fs::remove(file(outbox::kSeqFile));
  EXPECT_EQ(open().seq(), 0);
}

// After -5 comes -4, by plain counting. After the largest 64-bit value the next number is 1,
// because adding one would overflow.
TEST_F(OutboxTest, NumberingContinuesFromNegativeAndRestartsAfterTheLargest) {
  write_file(file(outbox::kSeqFile), "-5");
  auto box = open();
  ASSERT_TRUE(box.append(line(R"({"type":"event"})")));
  EXPECT_EQ(box.seq(), -4);

  // The file is replaced behind the first outbox, so a second one is opened to read the new
  // number.
  write_file(file(outbox::kSeqFile), "9223372036854775807");
  auto full = open();
  ASSERT_TRUE(full.append(line(R"({"type":"event"})")));
  EXPECT_EQ(full.seq(), 1);
  EXPECT_EQ(read_file(file(outbox::kSeqFile)), "1");
  // The pending file also holds the line numbered -4 from above; the comma in the search text
  // keeps a longer number such as 10 from matching.
  EXPECT_NE(read_file(pending()).find(R"("seq":1,)"), std::string::npos);
}

// The cut line gets its missing line feed first, so the new line does not run into it and get lost
// with it. Sealing then drops the fragment. The new line is numbered 1 again because the sequence
// file is absent and the pending lines are not consulted for the number.
TEST_F(OutboxTest, AppendAfterACutShortLineStartsANewLine) {
  write_file(pending(), "{\"seq\":1,\"type\":\"event\"}\n{\"seq\":2,\"ty");
  auto box = open();
  ASSERT_TRUE(box.append(line(R"({"type":"event"})")));
  EXPECT_EQ(read_file(pending()),
            "{\"seq\":1,\"type\":\"event\"}\n{\"seq\":2,\"ty\n{\"seq\":1,\"type\":\"event\"}\n");
  ASSERT_TRUE(box.seal());
  const auto names = box.batches();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(read_file(outbox::batch_path(dir_.path(), names[0])),
            "{\"seq\":1,\"type\":\"event\"}\n{\"seq\":1,\"type\":\"event\"}\n");
}

TEST_F(OutboxTest, SealCutsPendingIntoBatchesOfAtMost2000Lines) {
  std::string content;
  // The running number makes each line different, which the search for duplicates below relies on.
  for (int i = 1; i <= 4500; ++i) content += R"({"seq":)" + std::to_string(i) + R"(,"type":"event"})" "\n";
  write_file(pending(), content);
  auto box = open();
  ASSERT_TRUE(box.seal());
  EXPECT_FALSE(fs::exists(pending()));

  const auto names = box.batches();
  ASSERT_EQ(names.size(), 3u);
  std::vector<std::size_t> counts;
  std::vector<std::string> all;
  struct stat previous {};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const fs::path path = outbox::batch_path(dir_.path(), names[i]);
    const auto batch = lines_of(read_file(path));
    counts.push_back(batch.size());
    all.insert(all.end(), batch.begin(), batch.end());
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    if (i > 0) {
      // Listing order is modification time down to the nanosecond, then name. Batches sealed
      // together may share a time, so the test accepts either rule for neighbours.
      const auto key = [](const struct stat& s) {
        return std::pair(s.st_mtim.tv_sec, s.st_mtim.tv_nsec);
      };
      EXPECT_TRUE(key(previous) < key(info) || (key(previous) == key(info) && names[i - 1] < names[i]));
    }
    previous = info;
  }
  // Names can decide the listing order, so the short batch need not come last; the counts are
  // sorted before comparing.
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::size_t>{500, 2000, 2000}));
  std::sort(all.begin(), all.end());
  // No duplicates among 4500 lines, together with the total below, means that no line was lost or
  // sealed twice.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 4500u);
}

TEST_F(OutboxTest, SealBoundsBatchBytes) {
  struct Case {
    std::vector<std::size_t> lines;
    std::vector<std::size_t> batch_sizes;  // sorted
  };
  // In the third case the first line counts 449,970 with its line feed, and 30 more make exactly
  // 450,000, which fits; the second line feed brings the file to 450,001. One byte more in the
  // first line gives 450,001 at the comparison, so the second line starts its own batch of 31. In
  // the second case the two short lines stay apart, since the long one lies between them.
  const Case cases[] = {
      // Four lines of 100,000 bytes count 400,004; a fifth would pass 450,000.
      {{100000, 100000, 100000, 100000, 100000}, {100001, 400004}},
      // One line longer than the limit is a batch of its own.
      {{30, 500000, 30}, {31, 31, 500001}},
      // The limit compares the bytes counted so far plus the new line without its line feed,
      // so a batch can hold 450,001 bytes.
      {{449969, 30}, {450001}},
      {{449970, 30}, {31, 449971}},
  };
  for (const auto& c : cases) {
    kestrova_test::TempDir dir;
    std::string content;
    for (std::size_t length : c.lines) content += padded_line(length) + "\n";
    write_file(dir / outbox::kPendingFile, content);
    auto box = outbox::Outbox::open(dir.path());
    ASSERT_TRUE(box.seal());
    std::vector<std::size_t> sizes;
    for (const auto& name : box.batches()) sizes.push_back(fs::file_size(outbox::batch_path(dir.path(), name)));
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, c.batch_sizes) << c.lines.size() << " lines";
  }
}

TEST_F(OutboxTest, SealDropsEmptyAndIncompleteLinesAndEndsTheLastLine) {
  // Among the broken lines, two whole objects with the zero-filled tail of a power loss.
  using namespace std::string_literals;
  // The `s` suffix covers the whole joined literal and keeps its length; as a plain C string it
  // would end at the first zero byte.
  write_file(pending(),
        "\n{\"seq\":1,\"type\":\"event\"}\r\n\n{\"seq\":2,\"type\":\"ev\n[1,2]\n\"text\"\n"
        "{\"seq\":4,\"type\":\"event\"}\0\0\0\n{\"seq\":5,\"type\":\"event\"}\0{\"x\":1}\n"s
        "{\"seq\":3,\"type\":\"event\"}");
  auto box = open();
  ASSERT_TRUE(box.seal());
  const auto names = box.batches();
  ASSERT_EQ(names.size(), 1u);
  // `[1,2]` and `"text"` are valid JSON but not objects, so they go too. The carriage return of
  // the first line is kept, and the last line gains a line feed.
  EXPECT_EQ(read_file(outbox::batch_path(dir_.path(), names[0])),
            "{\"seq\":1,\"type\":\"event\"}\r\n{\"seq\":3,\"type\":\"event\"}\n");
  // The kept carriage return is white space to JSON, so the spliced body must still parse.
  auto body = box.body(names[0], "d", "s");
  ASSERT_TRUE(body);
  EXPECT_TRUE(json::parse(*body));
}

TEST_F(OutboxTest, ABacklogLargerThanOneReadSealsEveryWholeLineOnce) {
  // Lines of every length, cut at every place by the pieces the seal reads, among zero-filled
  // tails longer than a piece, broken lines and carriage returns; the last without a line feed.
  using namespace std::string_literals;
  std::string content;
  for (std::size_t i = 0; i < 6000; ++i) {
    if (i % 997 == 0) content += "{\"type\":\"event\"}" + std::string(150'000, '\0') + "\n";
    if (i % 500 == 3) content += "{\"type\":\"ev\n\n";
    // 7919 and 3000 share no factor, so 6000 steps visit each length from 40 to 3039 exactly
    // twice. For `i` = 1 the length is 40 + 1919 = 1959. Lines `i` and `i + 3000` are identical,
    // ending included, so duplicates are expected here.
    content += padded_line(40 + i * 7919 % 3000) + (i % 3 == 0 ? "\r\n" : "\n");
  }
  content += padded_line(64);
  write_file(pending(), content);

  // The expectation is worked out separately from the whole text in memory: a line counts if it
  // has no zero byte, starts with a brace after blanks and is valid JSON.
  std::vector<std::string> expected;
  for (const std::string& each : lines_of(content)) {
    const std::size_t first = each.find_first_not_of(" \t\r");
    if (each.find('\0') == std::string::npos && first != std::string::npos && each[first] == '{' &&
        json::Value::accept(each))
      expected.push_back(each);
  }
  auto box = open();
  ASSERT_TRUE(box.seal());
  EXPECT_FALSE(fs::exists(pending()));
  std::vector<std::string> sealed;
  for (const auto& name : box.batches())
    for (const std::string& each : lines_of(read_file(outbox::batch_path(dir_.path(), name)))) sealed.push_back(each);
  std::sort(expected.begin(), expected.end());
  std::sort(sealed.begin(), sealed.end());
  // 6000 padded lines and the final one of 64 bytes; the fixed count catches a mistake that would
  // shorten both lists alike.
  EXPECT_EQ(sealed.size(), 6001u);
  EXPECT_EQ(sealed, expected);
}

TEST_F(OutboxTest, PendingWithOnlyBrokenLinesSealsToNothing) {
  write_file(pending(), "\n\n{\"seq\":2,\"type\":\"ev");
  auto box = open();
  ASSERT_TRUE(box.seal());
  EXPECT_TRUE(box.batches().empty());
  // The pending file goes even though no batch came out of it, so broken lines are not read again
  // by the next seal.
  EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(OutboxTest, UnreadablePendingFileStaysAndRetentionStillRuns) {
  const std::int64_t day = 86400;
  for (const auto& [name, age] : {std::pair{"fresh", day}, std::pair{"stale", 40 * day}}) {
    write_file(outbox::batch_path(dir_.path(), name), "{\"type\":\"event\"}\n");
    set_mtime(outbox::batch_path(dir_.path(), name), {now_.seconds - age, 0});
  }
  // Reading a folder fails (EISDIR) the way a damaged file fails with EIO.
  fs::create_directories(pending() / "kept");
  auto box = open();
  // The seal reports success although the pending data could not be read, and the stale batch is
  // still removed.
  ASSERT_TRUE(box.seal());
  EXPECT_EQ(box.batches(), std::vector<std::string>{"fresh"});
  EXPECT_TRUE(fs::is_directory(pending() / "kept"));
}

TEST_F(OutboxTest, FailedSealMovesNoLine) {
  // The first batch is small, the second too large for the file-size limit below, so the
  // seal fails after one batch file was already written.
  std::string content;
  // 2000 lines of 17 bytes fill the first batch by count at 34,000 bytes, below the limit of
  // 100,000; the second batch needs 200,001 bytes.
  for (int i = 0; i < 2000; ++i) content += R"({"type":"event"})" "\n";
  content += padded_line(200000) + "\n";
  write_file(pending(), content);
  auto box = open();

  // The limit lives only inside the lambda, so the checks and the second seal below run without
  // it.
  auto sealed = [&] {
    kestrova_test::FileSizeLimit limit(100000);
    return box.seal();
  }();

  ASSERT_FALSE(sealed);
  EXPECT_TRUE(box.batches().empty());
  EXPECT_EQ(read_file(pending()), content);
  // The same outbox can seal again after a failure, without being reopened.
  ASSERT_TRUE(box.seal());
  EXPECT_EQ(box.batches().size(), 2u);
}

TEST_F(OutboxTest, OpenFinishesOrUndoesAnInterruptedSeal) {
  const std::string staged = "{\"seq\":1,\"type\":\"event\"}\n";
  struct Case {
    bool committed;            // pending.jsonl had been moved aside when the crash came
    bool one_already_moved;    // one staged batch had already reached the batches folder
    std::size_t batches;       // batches listed after opening
    bool pending_kept;
  };
  // Moving the pending file aside is the point of commitment. Before it, staged batches are thrown
  // away and the pending file still holds their lines; after it, the remaining staged batches are
  // moved into place. `aaaa` and `cccc` then make two batches, whether or not `cccc` had already
  // arrived, while the half-written `bbbb` never counts.
  const Case cases[] = {
      {false, false, 0, true},
      {true, false, 2, false},
      {true, true, 2, false},
  };
  for (const auto& c : cases) {
    kestrova_test::TempDir dir;
    write_file(dir / "sealing" / "aaaa.jsonl", staged);
    write_file(dir / "sealing" / "bbbb.jsonl.new", "{\"seq\":2,");
    write_file(c.one_already_moved ? outbox::batch_path(dir.path(), "cccc") : dir / "sealing" / "cccc.jsonl", staged);
    write_file(dir / (c.committed ? "sealing.jsonl" : "pending.jsonl"), staged + staged);
    auto box = outbox::Outbox::open(dir.path());
    std::vector<std::string> names = box.batches();
    if (!c.committed && c.one_already_moved) continue;
    EXPECT_EQ(names.size(), c.batches) << c.committed;
    EXPECT_EQ(fs::exists(dir / "pending.jsonl"), c.pending_kept);
    EXPECT_FALSE(fs::exists(dir / "sealing"));
    EXPECT_FALSE(fs::exists(dir / "sealing.jsonl"));
  }
}

TEST_F(OutboxTest, RetentionKeepsTheNewestWithinSizeAndAge) {
  const std::int64_t day = 86400;
  struct Batch {
    const char* name;
    std::uintmax_t size;
    TimeStamp mtime;
    bool kept;
  };
  // `stale` is one nanosecond past the age limit and goes, while `edge` lies exactly on it and
  // stays. Times in the future are kept as well. The kept files add up to 31 MiB and 19 bytes.
  const std::uintmax_t mib = 1 << 20;
  // Newest last. Sizes stay within the total here; the size rule has its own test below.
  const Batch batches[] = {
      {"oldest", 1, {now_.seconds - 40 * day, 0}, false},
      {"a30", 30 * mib - 1, {now_.seconds - 4 * day, 0}, true},
      {"stale", 10, {now_.seconds - outbox::kRetentionSeconds - 1, 999'999'999}, false},
      {"edge", 10, {now_.seconds - outbox::kRetentionSeconds, 0}, true},
      {"future", 10, {now_.seconds + day, 0}, true},
      {"newest", 1 * mib, {now_.seconds + 2 * day, 0}, true},
  };
  for (const auto& b : batches) {
    const fs::path path = outbox::batch_path(dir_.path(), b.name);
    write_file(path, "");
    fs::resize_file(path, b.size);
    // The time has to be set last, because writing and resizing the file both change it.
    set_mtime(path, b.mtime);
  }
  auto box = open();
  // Sealing with nothing pending writes no batch but still applies retention.
  ASSERT_TRUE(box.seal());
  std::vector<std::string> expected;
  for (const auto& b : batches)
    if (b.kept) expected.push_back(b.name);
  std::sort(expected.begin(), expected.end());
  auto kept = box.batches();
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, expected);
}

// `new` and `mid` together reach 60 MiB, which passes the total, so `mid` goes. `old` would fit
// beside `new` at 31 MiB but goes too: the cut applies to everything older, not just to files that
// do not fit.
TEST_F(OutboxTest, RetentionDropsEverythingOlderOnceTheTotalIsPassed) {
  const std::uintmax_t mib = 1 << 20;
  const std::pair<const char*, std::uintmax_t> sizes[] = {{"old", 1 * mib}, {"mid", 30 * mib}, {"new", 30 * mib}};
  std::int64_t age = 3;
  for (const auto& [name, size] : sizes) {
    const fs::path path = outbox::batch_path(dir_.path(), name);
    write_file(path, "");
    fs::resize_file(path, size);
    // The age counts down from 3 seconds to 1, so the array runs from oldest to newest.
    set_mtime(path, {now_.seconds - age--, 0});
  }
  auto box = open();
  ASSERT_TRUE(box.seal());
  EXPECT_EQ(box.batches(), std::vector<std::string>{"new"});
}

TEST_F(OutboxTest, ListsOnlyBatchFilesOldestFirstThenByName) {
  const std::pair<const char*, std::int64_t> files[] = {
      {"c.jsonl", 100}, {"b.jsonl", 200}, {"a.jsonl", 200}, {"notes.txt", 50}, {"d.jsonl.new", 50}};
  for (const auto& [name, seconds] : files) {
    write_file(dir_ / "batches" / name, "{}\n");
    set_mtime(dir_ / "batches" / name, {seconds, 0});
  }
  auto box = open();
  // `a` and `b` share a time, so the name decides between them. The two other files are older than
  // any batch and would come first if they were listed.
  EXPECT_EQ(box.batches(), (std::vector<std::string>{"c", "a", "b"}));
  box.clear();
  EXPECT_TRUE(box.batches().empty());
  EXPECT_TRUE(fs::exists(dir_ / "batches" / "notes.txt"));
}

TEST_F(OutboxTest, BodySplicesTheStoredLines) {
  write_file(outbox::batch_path(dir_.path(), "full"), "{\"seq\":1}\n\n{\"seq\":2,\"x\":1.50}\n");
  write_file(outbox::batch_path(dir_.path(), "empty"), "");
  auto box = open();
  struct Case {
    const char* name;
    const char* device;
    const char* body;
  };
  // Stored lines are copied as text, so `1.50` keeps its last zero; the blank line leaves no stray
  // comma, and the quote in the device name is escaped.
  const Case cases[] = {
      {"full", "dev-1",
       R"({"batchId":"full","deviceId":"dev-1","sentAt":"2024-01-01T00:00:00Z","samples":[{"seq":1},{"seq":2,"x":1.50}]})"},
      {"empty", "a\"b",
       R"({"batchId":"empty","deviceId":"a\"b","sentAt":"2024-01-01T00:00:00Z","samples":[]})"},
  };
  for (const auto& c : cases) {
    auto body = box.body(c.name, c.device, "2024-01-01T00:00:00Z");
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(*body, c.body);
  }
  // A missing batch is an error, unlike an empty one, which gives an empty `samples` array.
  EXPECT_FALSE(box.body("missing", "d", "s"));
}

// One line is sealed and a second left pending, so `clear` has both kinds to remove. The stored
// number stays at 2, so later lines do not reuse old numbers.
TEST_F(OutboxTest, ClearKeepsNumberingAndOwner) {
  auto box = open();
  ASSERT_TRUE(box.activate("member-1"));
  ASSERT_TRUE(box.append(line(R"({"type":"event"})")));
  ASSERT_TRUE(box.seal());
  ASSERT_TRUE(box.append(line(R"({"type":"event"})")));
  box.clear();
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_TRUE(box.batches().empty());
  EXPECT_EQ(read_file(file(outbox::kSeqFile)), "2");
  EXPECT_EQ(read_file(file(outbox::kOwnerFile)), "member-1");
}

TEST_F(OutboxTest, ActivateClearsOnlyWhenTheOwnerChanges) {
  auto box = open();
  // Leaves one sealed batch and one pending line, using up two numbers per call.
  auto queue_one = [&] {
    ASSERT_TRUE(box.append(line(R"({"type":"event"})")));
    ASSERT_TRUE(box.seal());
    ASSERT_TRUE(box.append(line(R"({"type":"event"})")));
  };
  // No owner file yet: counts as a change.
  queue_one();
  ASSERT_TRUE(box.activate("member-1"));
  EXPECT_TRUE(box.batches().empty());
  EXPECT_FALSE(fs::exists(pending()));

  queue_one();
  ASSERT_TRUE(box.activate("member-1"));
  EXPECT_EQ(box.batches().size(), 1u);
  EXPECT_TRUE(fs::exists(pending()));

  // Compared byte for byte, without trimming.
  ASSERT_TRUE(box.activate("member-1 "));
  EXPECT_TRUE(box.batches().empty());
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(read_file(file(outbox::kOwnerFile)), "member-1 ");
  ASSERT_TRUE(box.append(line(R"({"type":"event"})")));
  // Two calls of `queue_one` used four numbers and this line takes the fifth: a change of owner
  // empties the queue but does not restart the numbering.
  EXPECT_EQ(box.seq(), 5);
}

TEST_F(OutboxTest, ActivateReportsAnOwnerFileItCannotWrite) {
  auto box = open();
  ASSERT_TRUE(box.append(line(R"({"type":"event"})")));
  // A folder in place of the owner file makes writing it fail. The pending lines are gone all the
  // same, so a failed activation does not keep the earlier queue.
  fs::create_directories(file(outbox::kOwnerFile));
  auto activated = box.activate("member-1");
  ASSERT_FALSE(activated);
  EXPECT_FALSE(fs::exists(pending()));
}
