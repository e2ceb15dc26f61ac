// The outbox under process kills and a full disk: nothing whose append returned is lost, no
// line is held twice, a line sealed stays sealed, and every sealed batch is whole.
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova_core/outbox/outbox.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace outbox = kestrova_core::outbox;
namespace json = kestrova_core::json;
namespace fs = std::filesystem;

namespace {

using kestrova_test::read_file;

json::Value event(std::int64_t id, std::size_t padding) {
  json::Value e = json::Value::object();
  e["type"] = "event";
  e["id"] = id;
  e["pad"] = std::string(padding, 'p');
  return e;
}

// What a reopened outbox holds.
struct Contents {
  std::map<std::int64_t, int> ids;  // id → how many lines carry it
  std::set<std::int64_t> pending_ids;
  std::set<std::int64_t> seqs;
  int repeated_seqs = 0;
  int broken_batches = 0;
  int pending_lines = 0;
  std::int64_t max_id = 0;
};

void take_line(std::string_view line, Contents& out, bool& whole, bool pending) {
  auto value = json::parse(line);
  if (!value || !value->is_object()) {
    whole = false;
    return;
  }
  const std::int64_t id = (*value)["id"].get<std::int64_t>();
  ++out.ids[id];
  if (pending) out.pending_ids.insert(id);
  out.max_id = std::max(out.max_id, id);
  if (!out.seqs.insert((*value)["seq"].get<std::int64_t>()).second) ++out.repeated_seqs;
}

void take_lines(std::string_view bytes, Contents& out, bool& whole, bool pending) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) {
      whole = false;
      break;
    }
    take_line(bytes.substr(start, end - start), out, whole, pending);
    start = end + 1;
  }
}

Contents reopen(const fs::path& dir) {
  auto box = outbox::Outbox::open(dir);
  Contents out;
  for (const auto& name : box.batches()) {
    bool whole = true;
    take_lines(read_file(outbox::batch_path(dir, name)), out, whole, false);
    if (!whole) ++out.broken_batches;
  }
  // A pending line cut short by the kill is allowed: it was never acknowledged and the next
  // append and seal step over it.
  bool ignored = true;
  const std::string pending = read_file(dir / outbox::kPendingFile);
  take_lines(pending, out, ignored, true);
  out.pending_lines = int(std::count(pending.begin(), pending.end(), '\n'));
  return out;
}

// What the writer reports once a call has returned: an appended id, or a finished seal (with
// the last id appended before it).
enum class Step : std::int32_t { appended, sealed };
struct Ack {
  std::int64_t id;
  Step step;
};

// The child: appends forever, acknowledging each id once its append has returned, and seals
// after about one line in four, acknowledging that too. It never returns.
[[noreturn]] void append_until_killed(const fs::path& dir, int report, std::int64_t first_id,
                                      std::uint32_t seed) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::mt19937 random(seed);
  auto box = outbox::Outbox::open(dir);
  for (std::int64_t id = first_id;; ++id) {
    auto appended = box.append(event(id, std::size_t(id % 97)));
    if (!appended || !*appended) ::_exit(2);
    Ack ack{id, Step::appended};
    if (::write(report, &ack, sizeof ack) != sizeof ack) ::_exit(3);
    if (random() % 4 == 0) {
      if (!box.seal()) ::_exit(4);
      ack.step = Step::sealed;
      if (::write(report, &ack, sizeof ack) != sizeof ack) ::_exit(3);
    }
  }
}

// The next acknowledgement from the writer; nullopt once it has gone or after a minute of
// silence.
std::optional<Ack> next_ack(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 60'000) != 1) return std::nullopt;
  Ack ack{};
  if (::read(fd, &ack, sizeof ack) != sizeof ack) return std::nullopt;
  return ack;
}

constexpr int kKills = 100;
// Each writer is killed after this many acknowledgements at most (at least one).
constexpr int kMostAcksPerWriter = 12;

}  // namespace

TEST(OutboxCrash, KilledWriterLosesAndRepeatsNothing) {
  // The kills stand for process deaths, not power loss: in a memory file system the flushes
  // cost nothing, so the many rounds stay quick on a busy disk.
  const fs::path memory = "/dev/shm";
  kestrova_test::TempDir dir(fs::is_directory(memory) ? memory : fs::temp_directory_path());
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> acks_before_kill(1, kMostAcksPerWriter);
  std::uniform_real_distribution<double> into_next_step(0.0, 1.0);
  std::set<std::int64_t> acknowledged;
  // Ids acknowledged before a seal that returned: no longer pending.
  std::int64_t sealed_through = 0;
  // Ids of batches already checked and deleted, as an upload would, so that each round reads
  // only the batches sealed since.
  std::set<std::int64_t> delivered;
  std::int64_t next_id = 1;
  using Clock = std::chrono::steady_clock;

  for (int round = 0; round < kKills; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::uint32_t child_seed = std::uint32_t(random());
    Clock::time_point last = Clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      append_until_killed(dir.path(), pipe_fds[1], next_id, child_seed);
    }
    ::close(pipe_fds[1]);
    auto take = [&](const Ack& ack) {
      if (ack.step == Step::appended) acknowledged.insert(ack.id);
      else sealed_through = std::max(sealed_through, ack.id);
    };
    // Wait for a random number of acknowledgements, then kill somewhere inside the step that
    // follows: at a random fraction of the time the last step took, so the moment scales with
    // the speed of the build and the machine.
    Clock::duration step_time{};
    for (int wanted = acks_before_kill(random); wanted > 0; --wanted) {
      const auto ack = next_ack(pipe_fds[0]);
      if (!ack) break;
      take(*ack);
      const auto now = Clock::now();
      step_time = now - last;
      last = now;
    }
    std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(step_time * into_next_step(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);
    while (const auto ack = next_ack(pipe_fds[0])) take(*ack);
    ::close(pipe_fds[0]);

    const Contents held = reopen(dir.path());
    ASSERT_EQ(held.broken_batches, 0) << "round " << round;
    ASSERT_EQ(held.repeated_seqs, 0) << "round " << round;
    for (const auto& [held_id, count] : held.ids) {
      ASSERT_EQ(count, 1) << "id " << held_id << " round " << round;
      ASSERT_FALSE(delivered.contains(held_id)) << "id " << held_id << " sealed again, round " << round;
    }
    for (std::int64_t acked : acknowledged)
      ASSERT_TRUE(held.ids.contains(acked) || delivered.contains(acked)) << "lost id " << acked << " round " << round;
    for (std::int64_t id : held.pending_ids)
      ASSERT_GT(id, sealed_through) << "id " << id << " still pending after its seal, round " << round;
    next_id = std::max({next_id, held.max_id + 1, acknowledged.empty() ? 0 : *acknowledged.rbegin() + 1});

    for (const auto& name : outbox::Outbox::open(dir.path()).batches())
      fs::remove(outbox::batch_path(dir.path(), name));
    for (const auto& [held_id, count] : held.ids)
      if (!held.pending_ids.contains(held_id)) delivered.insert(held_id);
  }
  EXPECT_GE(acknowledged.size(), std::size_t(kKills));
}

namespace {

// A folder whose file system fills up after a few dozen kilobytes: a small tmpfs where
// mounting is allowed, otherwise a file-size limit on this process.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where) : path_(where) {
    fs::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    if (!mounted_) limit_.emplace(48 * 1024);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Makes room again.
  void grow() {
    if (mounted_) {
      ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, "size=4m,mode=0700");
    } else {
      limit_.reset();
    }
  }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::optional<kestrova_test::FileSizeLimit> limit_;
};

}  // namespace

TEST(OutboxFullDisk, AppendFailsAndWhatWasStoredStaysWhole) {
  kestrova_test::TempDir dir;
  SmallDisk disk(dir / "disk");
  const fs::path folder = dir / "disk" / "outbox";
  auto box = outbox::Outbox::open(folder);

  std::int64_t appended = 0;
  kestrova_core::Result<bool> last = true;
  for (std::int64_t id = 1; id < 100000; ++id) {
    last = box.append(event(id, 300));
    if (!last) break;
    ASSERT_TRUE(*last);
    appended = id;
  }
  ASSERT_FALSE(last) << "the disk never filled up";
  ASSERT_GT(appended, 10);

  auto expect_all_pending = [&] {
    const std::string pending = read_file(folder / outbox::kPendingFile);
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(pending.back(), '\n') << "a failed append left part of its line behind";
    const Contents held = reopen(folder);
    EXPECT_EQ(held.pending_lines, appended);
    EXPECT_EQ(held.ids.size(), std::size_t(appended));
    EXPECT_EQ(held.max_id, appended);
  };
  expect_all_pending();
  // Sealing may not find room for the batch either; then nothing moves.
  if (!box.seal()) expect_all_pending();

  disk.grow();
  ASSERT_TRUE(box.seal());
  const Contents sealed = reopen(folder);
  EXPECT_EQ(sealed.pending_lines, 0);
  EXPECT_EQ(sealed.ids.size(), std::size_t(appended));
  EXPECT_EQ(sealed.broken_batches, 0);
}
