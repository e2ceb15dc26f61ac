#include "kestrova_app/agent/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kestrova_core/log.hpp"
#include "kestrova_core/vault/write.hpp"

namespace kestrova_app::agent {

using kestrova_core::Error;
using kestrova_core::fail;
using kestrova_core::Result;
namespace json = kestrova_core::json;
namespace vault = kestrova_core::vault;

namespace {

constexpr std::string_view kLogTarget = "kestrova_app::agent";

// Deepest bracket nesting of a JSON text, counting only brackets outside strings.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
    else if ((c == '}' || c == ']') && depth > 0) --depth;
  }
  return deepest;
}

// What reading a state file found.
struct Reading {
  enum class Found { text, missing, unreadable, too_large } found;
  std::string text;   // the file's bytes, when found
  std::string error;  // why it was not read
};

Reading unreadable(std::string error) { return {Reading::Found::unreadable, {}, std::move(error)}; }

Reading too_large() {
  return {Reading::Found::too_large, {}, "larger than " + std::to_string(kMaxStateBytes) + " bytes"};
}

Reading not_regular(mode_t mode) {
  const char* kind = S_ISDIR(mode)    ? "a folder"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "not a file";
  return unreadable(std::string("not a regular file: ") + kind);
}

// Reads at most kMaxStateBytes of a regular file, without ever waiting on what is not one: the
// kind is checked before the file is opened and again on the open descriptor (the path may
// have been replaced between the two), and the open itself does not block.
Reading read_bounded(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {Reading::Found::missing, {}, {}};
    return unreadable(vault::system_error_text(errno));
  }
  if (!S_ISREG(info.st_mode)) return not_regular(info.st_mode);
  if (std::uint64_t(info.st_size) > kMaxStateBytes) return too_large();

  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {Reading::Found::missing, {}, {}};
    return unreadable(vault::system_error_text(errno));
  }
  Reading reading{Reading::Found::text, {}, {}};
  if (::fstat(fd, &info) != 0) {
    reading = unreadable(vault::system_error_text(errno));
  } else if (!S_ISREG(info.st_mode)) {
    reading = not_regular(info.st_mode);
  } else {
    // One byte past the limit tells a file that grew since it was measured.
    reading.text.resize(kMaxStateBytes + 1);
    std::size_t filled = 0;
    while (filled < reading.text.size()) {
      const ssize_t n = ::read(fd, reading.text.data() + filled, reading.text.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        reading = unreadable(vault::system_error_text(errno));
        break;
      }
      if (n == 0) break;
      filled += std::size_t(n);
    }
    if (reading.found == Reading::Found::text) {
      if (filled > kMaxStateBytes) reading = too_large();
      else reading.text.resize(filled);
    }
  }
  ::close(fd);
  return reading;
}

std::filesystem::path aside_of(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  aside += kBadSuffix;
  return aside;
}

}  // namespace

Result<json::Value> parse_state_text(std::string_view text) {
  // The JSON reader takes a NUL byte for the end of the text, which would accept a file
  // whose tail was zero-filled by a crash.
  if (text.find('\0') != std::string_view::npos) return fail("a NUL byte in the text");
  if (nesting(text) > kMaxStateDepth) return fail("nested too deeply");
  return json::parse(text);
}

std::optional<std::string> StateFile::read() {
  held_.reset();
  Reading reading = read_bounded(path_);
  switch (reading.found) {
    case Reading::Found::text:
      return std::move(reading.text);
    case Reading::Found::missing:
      return std::nullopt;
    case Reading::Found::too_large:
      keep_aside(Error(std::move(reading.error)));
      return std::nullopt;
    case Reading::Found::unreadable:
      KLOG_WARN(kLogTarget, "state file not read", {"path", path_.string()}, {"error", reading.error});
      held_ = Held{true, std::move(reading.error)};
      return std::nullopt;
  }
  return std::nullopt;
}

void StateFile::keep_aside(const Error& why) {
  Held held{false, why.to_string()};
  if (!move_aside(held)) held_ = std::move(held);
}

bool StateFile::move_aside(const Held& why) {
  const std::filesystem::path aside = aside_of(path_);
  if (std::rename(path_.c_str(), aside.c_str()) == 0) {
    if (why.unreadable)
      KLOG_WARN(kLogTarget, "state file not read, kept aside", {"path", path_.string()}, {"aside", aside.string()},
                {"error", why.error});
    else
      KLOG_WARN(kLogTarget, "state file not parsed, kept aside", {"path", path_.string()},
                {"aside", aside.string()}, {"error", why.error});
    return true;
  }
  if (errno == ENOENT) return true;  // gone meanwhile: nothing is left to replace
  const std::string failure = vault::system_error_text(errno);
  if (why.unreadable)
    KLOG_WARN(kLogTarget, "state file not read and not kept aside", {"path", path_.string()},
              {"error", why.error}, {"rename", failure});
  else
    KLOG_WARN(kLogTarget, "state file not parsed and not kept aside", {"path", path_.string()},
              {"error", why.error}, {"rename", failure});
  return false;
}

Result<void> StateFile::write(std::string_view bytes) {
  if (held_) {
    if (!move_aside(*held_))
      return fail("the file there was not taken in (" + held_->error + ") and could not be kept aside, so it stays");
    held_.reset();
  }
  return vault::write(path_, bytes);
}

}  // namespace kestrova_app::agent
