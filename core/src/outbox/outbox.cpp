#include "kestrova_core/outbox/outbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>
#include <tuple>

#include "kestrova_core/listen/accepted.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/random.hpp"
#include "kestrova_core/vault/write.hpp"

namespace kestrova_core::outbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kestrova_core::outbox";
// A seal writes its batches here first; they move into `batches` once it has committed.
constexpr std::string_view kSealingFolder = "sealing";
// The pending file of a committed seal whose batches have not all moved yet. Its presence is
// the commit: pending.jsonl has been renamed to it in one step.
constexpr std::string_view kSealedFile = "sealing.jsonl";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// pending.jsonl and owner are plain files, created with the default permissions.
constexpr mode_t kPlainMode = 0666;

std::unexpected<Error> fail_errno(int error_number) {
  return fail(vault::system_error_text(error_number));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::int64_t parse_seq(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string number;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    if (text.front() == '-') number.push_back('-');
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  number.append(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return 0;
  return value;
}

// Pending lines are read this many bytes at a time.
constexpr std::size_t kReadBytes = 64 * 1024;

// Calls `line` for every non-empty segment between line feeds, the last one included when it
// has no line feed.
template <class F>
void for_each_line(std::string_view bytes, F&& line) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view segment = bytes.substr(0, end);
    if (!segment.empty()) line(segment);
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
}

// Whether a stored line is one complete JSON object; a line cut short by a crash or a full
// disk is not, and one such line in a batch would make the whole upload body invalid. A NUL
// byte is never part of JSON text, but the reader takes it for the end of its input: a line
// with the zero-filled tail that a power loss can leave would pass as the object before it.
bool whole_object(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\r");
  return first != std::string_view::npos && line[first] == '{' &&
         json::is_json(line, std::numeric_limits<std::size_t>::max());
}

// The lines of a file read a piece at a time, so that what is held is one piece and one line
// however long the file is. A line with a NUL byte (a zero-filled tail) is not whole: it is
// not held, only counted.
class LineReader {
 public:
  // Opens the file; the system error number when that fails.
  static std::expected<LineReader, int> open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return LineReader(fd);
  }

  LineReader(LineReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Calls `line` for every non-empty line as `for_each_line` cuts them, and `broken` for
  // every line with a NUL byte; the system error number when a read fails.
  template <class Line, class Broken>
  std::expected<void, int> each(Line&& line, Broken&& broken) {
    std::vector<char> piece(kReadBytes);
    std::string held;     // the start of a line that the last piece cut
    bool nul = false;     // whether that line holds a NUL byte (and so is not held)
    const auto finish = [&] {
      if (nul) broken();
      else if (!held.empty()) line(std::string_view(held));
      held.clear();
      nul = false;
    };
    for (;;) {
      const ssize_t n = ::read(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno);
      if (n == 0) break;
      std::string_view data(piece.data(), static_cast<std::size_t>(n));
      for (std::size_t end; (end = data.find('\n')) != std::string_view::npos; data.remove_prefix(end + 1)) {
        const std::string_view part = data.substr(0, end);
        if (held.empty() && !nul) {
          if (part.find('\0') != std::string_view::npos) broken();
          else if (!part.empty()) line(part);
          continue;
        }
        nul = nul || part.find('\0') != std::string_view::npos;
        if (!nul) held.append(part);
        finish();
      }
      nul = nul || data.find('\0') != std::string_view::npos;
      if (nul) held.clear();
      else held.append(data);
    }
    finish();
    return {};
  }

 private:
  explicit LineReader(int fd) : fd_(fd) {}
  int fd_;
};

// Appends `line` to the pending file. A file whose last byte is not a line feed (a line cut
// short earlier) gets one first, so the new line stays whole; a failed write is cut back so
// that it leaves no partial line behind.
Result<void> append_line(const fs::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kPlainMode);
  if (fd < 0) return fail_errno(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error_number = errno;
    ::close(fd);
    return fail_errno(error_number);
  }
  std::string repaired;
  std::string_view data = line;
  if (info.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
      repaired = "\n" + line;
      data = repaired;
    }
  }
  auto written = vault::write_all(fd, data);
  if (!written) [[maybe_unused]] int ignored = ::ftruncate(fd, info.st_size);
  if (::close(fd) != 0 && written) return fail_errno(errno);
  return written;
}

Result<void> write_plain(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPlainMode);
  if (fd < 0) return fail_errno(errno);
  auto written = vault::write_all(fd, bytes);
  if (::close(fd) != 0 && written) return fail_errno(errno);
  return written;
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

bool later(TimeStamp a, TimeStamp b) {
  return std::tie(a.seconds, a.nanos) > std::tie(b.seconds, b.nanos);
}

// Whether `then` lies more than `limit` seconds before `now` (which is not before `then`).
bool older_than(TimeStamp now, TimeStamp then, std::int64_t limit) {
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(now.seconds, then.seconds, &seconds)) return true;
  std::int64_t nanos = std::int64_t(now.nanos) - then.nanos;
  if (nanos < 0) {
    seconds -= 1;
    nanos += kNanosPerSecond;
  }
  return seconds > limit || (seconds == limit && nanos > 0);
}

TimeStamp modified(const struct stat& info) {
  return TimeStamp{info.st_mtim.tv_sec, std::int32_t(info.st_mtim.tv_nsec)};
}

bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Moves the staged batches of a committed seal into `batches`, then drops the commit mark.
Result<void> finish_commit(const fs::path& dir) {
  const fs::path staging = dir / kSealingFolder;
  const fs::path batches = dir / kBatchesFolder;
  std::error_code ec;
  fs::create_directories(batches, ec);
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kBatchExtension)) continue;
    if (::rename(it->path().c_str(), (batches / name).c_str()) != 0) return fail_errno(errno);
  }
  if (ec) return fail_errno(ec.value());
  sync_folder(batches);
  if (::unlink((dir / kSealedFile).c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  fs::remove_all(staging, ec);
  return {};
}

// Finishes a seal that was committed but interrupted, or throws away the batches of one that
// never committed (its lines are all still pending).
Result<void> recover(const fs::path& dir) {
  const bool staged = present(dir / kSealingFolder);
  const bool committed = present(dir / kSealedFile);
  if (staged && committed) return finish_commit(dir);
  std::error_code ec;
  if (staged) {
    fs::remove_all(dir / kSealingFolder, ec);
    if (ec) return fail_errno(ec.value());
  } else if (committed) {
    ::unlink((dir / kSealedFile).c_str());
  }
  return {};
}

void discard_staging(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir / kSealingFolder, ignored);
}

}  // namespace

fs::path batch_path(const fs::path& dir, std::string_view name) {
  std::string file(name);
  file += kBatchExtension;
  return dir / kBatchesFolder / file;
}

Outbox::Outbox(fs::path dir, WallClock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}

Outbox Outbox::open(fs::path dir, WallClock clock) {
  Outbox outbox(std::move(dir), std::move(clock));
  std::error_code ignored;
  fs::create_directories(outbox.dir_ / kBatchesFolder, ignored);
  if (auto text = vault::read_file(outbox.dir_ / kSeqFile)) outbox.seq_ = parse_seq(*text);
  if (auto recovered = recover(outbox.dir_); !recovered)
    KLOG_WARN(kTarget, "interrupted seal not recovered", {"error", recovered.error().to_string()});
  return outbox;
}

Result<bool> Outbox::append(json::Value event) {
  if (!listen::accepted(event)) return false;
  // Numbering restarts instead of overflowing; numbers that large are long gone by then.
  seq_ = seq_ == std::numeric_limits<std::int64_t>::max() ? 1 : seq_ + 1;
  event["seq"] = seq_;
  if (auto saved = vault::write(dir_ / kSeqFile, std::to_string(seq_)); !saved)
    return std::unexpected(std::move(saved).error());
  std::string line = json::dump(json::sorted(event));
  line.push_back('\n');
  if (auto appended = append_line(dir_ / kPendingFile, line); !appended)
    return std::unexpected(std::move(appended).error());
  return true;
}

Result<void> Outbox::seal() {
  if (auto recovered = recover(dir_); !recovered) return recovered;
  const fs::path pending = dir_ / kPendingFile;

  std::string buffer;
  std::size_t lines = 0, bytes = 0, staged = 0, skipped = 0;
  Result<void> written;
  auto flush = [&] {
    if (lines > 0 && written) {
      const std::string name = uuid_v4();
      written = vault::write(dir_ / kSealingFolder / (name + std::string(kBatchExtension)), buffer);
      ++staged;
    }
    buffer.clear();
    lines = 0;
    bytes = 0;
  };
  const auto add = [&](std::string_view line) {
    if (!whole_object(line)) {
      ++skipped;
      return;
    }
    if (lines >= kBatchMaxLines || bytes + line.size() > kBatchMaxBytes) flush();
    buffer.append(line);
    buffer.push_back('\n');
    bytes += line.size() + 1;
    ++lines;
  };

  // The pending lines are read a piece at a time and sealed as they come, so a seal holds one
  // batch however many lines wait.
  bool readable = true;
  std::expected<void, int> read;
  if (auto reader = LineReader::open(pending)) {
    read = reader->each(add, [&] { ++skipped; });
  } else if (reader.error() != ENOENT) {
    read = std::unexpected(reader.error());
  }
  if (read) {
    flush();
  } else {
    // Its lines stay where they are for a later seal; the batches sealed before must still
    // age out and go up, or one bad file would stop every upload.
    KLOG_WARN(kTarget, "pending lines not readable", {"error", vault::system_error_text(read.error())});
    readable = false;
    staged = 0;
    discard_staging(dir_);
  }
  if (!written) {
    discard_staging(dir_);
    return written;
  }
  if (readable && skipped > 0) KLOG_WARN(kTarget, "incomplete lines left out of the seal", {"lines", skipped});

  if (staged == 0) {
    if (readable) ::unlink(pending.c_str());
  } else {
    if (::rename(pending.c_str(), (dir_ / kSealedFile).c_str()) != 0) {
      const int error_number = errno;
      discard_staging(dir_);
      return fail_errno(error_number);
    }
    sync_folder(dir_);
    if (auto moved = finish_commit(dir_); !moved) return moved;
  }
  apply_retention();
  return {};
}

void Outbox::apply_retention() {
  const TimeStamp now = clock_();
  const std::vector<std::string> names = batches();
  std::uint64_t total = 0;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const fs::path path = batch_path(dir_, *it);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    total += std::uint64_t(info.st_size);
    bool keep = total <= kRetentionBytes;
    const TimeStamp mtime = modified(info);
    if (keep && !later(mtime, now)) keep = !older_than(now, mtime, kRetentionSeconds);
    if (!keep) ::unlink(path.c_str());
  }
}

std::vector<std::string> Outbox::batches() const {
  struct Entry {
    TimeStamp mtime;
    std::string name;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir_ / kBatchesFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(kBatchExtension)) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    name.resize(name.size() - kBatchExtension.size());
    entries.push_back({modified(info), std::move(name)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.mtime.seconds, a.mtime.nanos, a.name) <
           std::tie(b.mtime.seconds, b.mtime.nanos, b.name);
  });
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& entry : entries) names.push_back(std::move(entry.name));
  return names;
}

Result<std::string> Outbox::body(std::string_view name, std::string_view device_id,
                                 std::string_view sent_at) const {
  auto content = vault::read_file(batch_path(dir_, name));
  if (!content) return fail_errno(content.error());
  json::Value head = json::Value::object();
  head["batchId"] = std::string(name);
  head["deviceId"] = std::string(device_id);
  head["sentAt"] = std::string(sent_at);
  std::string text = json::dump(head);
  text.pop_back();  // the closing brace: the samples follow
  text.reserve(text.size() + content->size() + 16);
  text += ",\"samples\":[";
  bool first = true;
  for_each_line(*content, [&](std::string_view line) {
    if (!first) text.push_back(',');
    first = false;
    text.append(line);
  });
  text += "]}";
  return text;
}

void Outbox::clear() {
  ::unlink((dir_ / kPendingFile).c_str());
  for (const auto& name : batches()) ::unlink(batch_path(dir_, name).c_str());
  discard_staging(dir_);
  ::unlink((dir_ / kSealedFile).c_str());
}

Result<void> Outbox::activate(std::string_view owner) {
  auto current = vault::read_file(dir_ / kOwnerFile);
  if (!current || *current != owner) clear();
  return write_plain(dir_ / kOwnerFile, owner);
}

}  // namespace kestrova_core::outbox
