/*
 * Unpacks a gzip-compressed tar archive into an existing folder and refuses entries that would
 * land or point outside it. unpack opens the folder and the reader and hands each header to
 * Unpacker::entry, which counts it, checks its name and type and creates it. Files, links and
 * folders are made relative to an open folder descriptor, reached from the root one component at a
 * time without following links, so a link from an earlier entry cannot redirect a later one. The
 * first failure ends the run and leaves what was already written, so the caller has to discard the
 * folder.
 */
#include "kestrova_app/updater/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "fd.hpp"

namespace kestrova_app::updater {
namespace {

using detail::Fd;
using kestrova_core::fail;
using kestrova_core::Result;

constexpr std::size_t kReadBlock = 64 * 1024;
// Drops the setuid, setgid and sticky bits: 04755 becomes 0755.
constexpr mode_t kPermissionBits = 0777;
// For folders that an entry's path implies before the archive has listed them.
constexpr mode_t kImplicitFolderMode = 0755;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string system_error(int error) { return std::strerror(error); }

std::string archive_text(archive* reader) {
  // libarchive gives null when it has recorded no error text.
  const char* text = archive_error_string(reader);
  return text ? text : "damaged archive";
}

// A name's components without "." and empty ones; nullopt when it is absolute or has "..".
std::optional<std::vector<std::string>> components_of(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  // "./A//b" gives "A" and "b". "./" gives an empty list rather than nullopt, which write_entry
  // takes as the root folder itself.
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const auto part = name.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

// Whether a link at depth `parents` (the folders above it) to `target` stays inside the top
// folder it sits in: a relative target whose ".." components all come first and climb fewer
// folders than are above the link. Every folder the target then descends into is either a
// real folder or a link that passed the same test, so its resolution cannot leave either.
bool link_stays_inside(std::string_view target, std::size_t parents) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t ups = 0;
  bool descended = false;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const auto part = target.substr(0, slash);
    if (part == "..") {
      // A target such as "a/../b" is refused although its text stays inside: if "a" is itself a
      // link, the ".." would climb from wherever that link leads.
      if (descended) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  // For a link at A/B/c `parents` is 2: "../x" climbs once, to A/x, and passes, while "../../x"
  // would leave A and is refused. A link directly in the root has no parents and is refused
  // whatever its target.
  return ups < parents;
}

// Opens (making it when it is missing) the folder `name` inside `parent`, never through a link.
Result<Fd> enter(const Fd& parent, const std::string& name, mode_t mode) {
  // An existing name is let through here and judged by the openat below, which takes a real folder
  // and fails on a link or a file. An existing folder keeps its permissions, as `mode` applies
  // only to one made now.
  if (mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST)
    return fail("making folder " + name + ": " + system_error(errno));
  Fd folder(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return fail(name + " is a link or a file, not a folder");
  return folder;
}

// The folder that holds the entry of `parts`, made as needed.
Result<Fd> parent_of(const Fd& root, const std::vector<std::string>& parts) {
  // A duplicate, so that root_ stays usable for the next entry while `current` moves down.
  Fd current(dup(root.get()));
  if (current.get() < 0) return fail(system_error(errno));
  // Stops before the last component: for A/B/c it enters A and B and returns B. A single component
  // returns the root.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = enter(current, parts[i], kImplicitFolderMode);
    if (!next) return std::unexpected(std::move(next).error());
    current = std::move(*next);
  }
  return current;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. After false,
// errno still holds the reason, which write_file reports.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;
    data += done;
    size -= std::size_t(done);
  }
  return true;
}

// Writes the entries of one archive below one root. The reader is borrowed and must outlive this
// object. It also has to stay in step: write_file reads the data of the header read last, so entry
// must be called before the reader moves to the next header.
class Unpacker {
 public:
  Unpacker(archive* reader, Fd root, Limits limits) : reader_(reader), root_(std::move(root)), limits_(limits) {}

  Result<void> entry(archive_entry* entry) {
    // Names are taken as the archive's UTF-8 where it says so, whatever this process's locale.
    const char* raw_name = archive_entry_pathname_utf8(entry);
    if (!raw_name) raw_name = archive_entry_pathname(entry);
    if (!raw_name) return fail("an entry without a readable name");
    const std::string name = raw_name;
    auto written = write_entry(entry, name);
    if (!written) return fail(std::move(written).error(), "entry \"" + name + "\"");
    return {};
  }

 private:
  Result<void> write_entry(archive_entry* entry, const std::string& name) {
    // Counted before any other check, so entries that create nothing, such as "./", use up the
    // limit too. With a limit of 100 the 101st entry fails.
    if (++entries_ > limits_.entries)
      return fail("the update holds more than " + std::to_string(limits_.entries) + " entries");
    const auto parts = components_of(name);
    if (!parts) return fail("an absolute name or a \"..\" component");
    if (parts->size() > kDepthLimit) return fail("nested more than " + std::to_string(kDepthLimit) + " levels deep");
    // Tested before the type, because a hard link can otherwise pass for a regular file, and its
    // target is a second path that the name check has not seen.
    if (archive_entry_hardlink(entry) || archive_entry_hardlink_utf8(entry)) return fail("a hard link");
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry) & kPermissionBits;
    if (parts->empty()) {
      // The archive's entry for the root itself; that folder is already open, so there is nothing
      // to make.
      if (type == AE_IFDIR) return {};
      return fail("no name inside the folder");
    }
    auto parent = parent_of(root_, *parts);
    if (!parent) return std::unexpected(std::move(parent).error());
    const std::string& leaf = parts->back();
    switch (type) {
      case AE_IFDIR: {
        // The owner's bits are added so that later entries can be created inside a folder listed
        // as read-only: 0555 becomes 0755.
        auto folder = enter(*parent, leaf, mode | S_IRWXU);
        if (!folder) return std::unexpected(std::move(folder).error());
        return {};
      }
      case AE_IFREG:
        return write_file(entry, *parent, leaf, mode);
      case AE_IFLNK: {
        const char* target = archive_entry_symlink_utf8(entry);
        if (!target) target = archive_entry_symlink(entry);
        if (!target || !link_stays_inside(target, parts->size() - 1))
          return fail("a link that leads out of its folder (" + std::string(target ? target : "") + ")");
        if (symlinkat(target, parent->get(), leaf.c_str()) != 0) return fail("making the link: " + system_error(errno));
        return {};
      }
      default:
        return fail("a device file, FIFO or socket");
    }
  }

  Result<void> write_file(archive_entry* entry, const Fd& parent, const std::string& leaf, mode_t mode) {
    // The declared size only allows an early refusal; the bytes counted below decide. total_ never
    // exceeds the limit, so the subtraction cannot wrap, whereas a sum could overflow. With a
    // limit of 1000 and 900 written, 100 more pass and 101 do not.
    if (archive_entry_size_is_set(entry) && std::uint64_t(archive_entry_size(entry)) > limits_.bytes - total_)
      return too_large();
    // O_EXCL fails on a name that exists, so a repeated entry ends the unpacking instead of
    // overwriting a file or writing through a link.
    Fd file(openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() < 0) return fail("creating the file: " + system_error(errno));
    std::vector<char> block(kReadBlock);
    while (true) {
      const la_ssize_t got = archive_read_data(reader_, block.data(), block.size());
      if (got < 0) return fail(archive_text(reader_));
      if (got == 0) return {};
      // Tested before the block is written, which keeps total_ within the limit.
      if (std::uint64_t(got) > limits_.bytes - total_) return too_large();
      total_ += std::uint64_t(got);
      if (!write_all(file.get(), block.data(), std::size_t(got))) return fail("writing the file: " + system_error(errno));
    }
  }

  Result<void> too_large() const {
    return fail("the update expands beyond " + std::to_string(limits_.bytes) + " bytes");
  }

  archive* reader_;
  Fd root_;
  Limits limits_;
  std::uint64_t total_ = 0;    // bytes of file contents written
  std::size_t entries_ = 0;    // entries met, the current one included
};

}  // namespace

Result<void> unpack(const std::filesystem::path& archive_file, const std::filesystem::path& into,
                    Limits limits) {
  constexpr std::string_view kWhat = "unpacking the update";
  Fd root(open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return fail(std::string(kWhat) + ": " + system_error(errno));

  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return fail(std::string(kWhat) + ": out of memory");
  // No other compression or format is enabled, so other kinds of archive end in an error.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_file.c_str(), kReadBlock) != ARCHIVE_OK)
    return fail(std::string(kWhat) + ": " + archive_text(reader.get()));

  Unpacker unpacker(reader.get(), std::move(root), limits);
  while (true) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return {};
    // libarchive's failed and fatal codes lie below ARCHIVE_WARN. A warning still delivers a
    // usable entry, so the loop goes on.
    if (status < ARCHIVE_WARN) return fail(std::string(kWhat) + ": " + archive_text(reader.get()));
    if (auto done = unpacker.entry(entry); !done) return fail(std::move(done).error(), std::string(kWhat));
  }
}

}  // namespace kestrova_app::updater
