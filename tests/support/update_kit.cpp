// libarchive and libsodium come with kestrova_app, whose updater links them.
#include "support/update_kit.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "support/files.hpp"
#include "support/process.hpp"

namespace kestrova_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMinisign = "/usr/bin/minisign";
// Zeros are written in blocks of 1 MiB, so a huge entry never has to be held in memory whole.
constexpr std::size_t kZeroBlock = 1 << 20;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

struct WriterDeleter {
  // Also runs when a check throws halfway through an archive, so the writer is released on each
  // way out.
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string script_for(std::string_view version) {
  // For version "1.0.2" the script prints "kestrova 1.0.2".
  return "#!/bin/sh\necho kestrova " + std::string(version) + "\n";
}

}  // namespace

TarEntry file_entry(std::string name, std::string data, unsigned mode) {
  return TarEntry{.name = std::move(name), .kind = TarEntry::Kind::file, .data = std::move(data), .mode = mode};
}

TarEntry folder_entry(std::string name) {
  return TarEntry{.name = std::move(name), .kind = TarEntry::Kind::folder, .mode = 0755};
}

TarEntry link_entry(std::string name, std::string target) {
  return TarEntry{.name = std::move(name), .kind = TarEntry::Kind::link, .target = std::move(target), .mode = 0777};
}

void write_archive(const fs::path& file, const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
  archive_write_add_filter_gzip(writer.get());
  // Restricted pax keeps to plain ustar headers where an entry fits them and adds extended ones
  // where it does not, such as for very long names.
  archive_write_set_format_pax_restricted(writer.get());
  // Names go into the headers as the bytes given, whatever this process's locale.
  archive_write_set_format_option(writer.get(), "pax", "hdrcharset", "BINARY");
  check(archive_write_open_filename(writer.get(), file.c_str()) == ARCHIVE_OK, "opening " + file.string());
  const std::string zeros(kZeroBlock, '\0');
  for (const auto& item : entries) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), item.name.c_str());
    archive_entry_set_perm(entry.get(), item.mode);
    switch (item.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size goes into the header before any content, so it must equal what is written
        // below: 5 bytes of data and 3 MiB of zeros declare 3145733 bytes.
        archive_entry_set_size(entry.get(), la_int64_t(item.data.size() + item.zeros));
        break;
      case TarEntry::Kind::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Kind::link:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), item.target.c_str());
        break;
      case TarEntry::Kind::hard_link:
        // A hard link is a regular file entry that names its target; it declares no size and no
        // content follows.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), item.target.c_str());
        break;
      case TarEntry::Kind::char_device:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        // The device number is only recorded in the header; no device node is made on disk.
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
      case TarEntry::Kind::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    // Anything but ARCHIVE_OK throws, so a mere warning from libarchive also stops the test.
    check(archive_write_header(writer.get(), entry.get()) == ARCHIVE_OK, "writing the header of " + item.name);
    // Only files carry content; `data` and `zeros` of other kinds are ignored.
    if (item.kind != TarEntry::Kind::file) continue;
    if (!item.data.empty()) archive_write_data(writer.get(), item.data.data(), item.data.size());
    for (std::uint64_t left = item.zeros; left > 0;) {
      // Compared as 64-bit before narrowing. With 2.5 MiB left the rounds write 1 MiB, 1 MiB and
      // 0.5 MiB.
      const std::size_t now = left < kZeroBlock ? std::size_t(left) : kZeroBlock;
      archive_write_data(writer.get(), zeros.data(), now);
      left -= now;
    }
  }
  // Closing writes the end of the archive and flushes the gzip stream. It is done here rather than
  // left to the deleter, which would lose a failure.
  check(archive_write_close(writer.get()) == ARCHIVE_OK, "closing " + file.string());
}

// Folders come before what they hold, so an extractor working in order finds each parent in place.
// The link's target is relative and leads to the `version` file beside it.
std::vector<TarEntry> bundle_entries(std::string_view version) {
  return {
      folder_entry("Kestrova.app/"),
      folder_entry("Kestrova.app/Contents/"),
      file_entry("Kestrova.app/Contents/Info.plist", "<plist><dict/></plist>\n"),
      folder_entry("Kestrova.app/Contents/MacOS/"),
      file_entry("Kestrova.app/Contents/MacOS/kestrova", script_for(version), 0755),
      folder_entry("Kestrova.app/Contents/Resources/"),
      file_entry("Kestrova.app/Contents/Resources/version", std::string(version)),
      link_entry("Kestrova.app/Contents/Resources/current", "version"),
  };
}

fs::path make_bundle(const fs::path& folder, std::string_view version) {
  const fs::path bundle = folder / "Kestrova.app";
  write_file(bundle / "Contents/Info.plist", "<plist><dict/></plist>\n");
  write_file(bundle / "Contents/Resources/version", version);
  const fs::path executable = bundle / "Contents/MacOS/kestrova";
  fs::create_directories(executable.parent_path());
  // The same script as in bundle_entries, so a bundle on disk and one unpacked from an archive
  // report a version alike.
  write_script(executable, script_for(version));
  return executable;
}

std::string bundle_version(const fs::path& bundle) { return read_file(bundle / "Contents/Resources/version"); }

// Steps down one level at a time, holding only the current folder open and naming just "d" and "f"
// relative to it, so no path grows with the depth. An existing "d" in `folder` makes mkdirat fail,
// and the call throws; levels already made stay on disk.
void make_chain(const fs::path& folder, std::size_t levels) {
  int current = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(current >= 0, "opening " + folder.string());
  for (std::size_t level = 0; level < levels; ++level) {
    const bool made = mkdirat(current, "d", 0755) == 0;
    const int next = made ? openat(current, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    // Closed before the check, which may throw; by then `next` is the only descriptor still
    // needed.
    close(current);
    check(next >= 0, "making level " + std::to_string(level) + " of a chain in " + folder.string());
    current = next;
    const int file = openat(current, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // The check below throws without closing anything, so the folder is closed first.
    if (file < 0) close(current);
    check(file >= 0, "making the file of level " + std::to_string(level));
    close(file);
  }
  close(current);
}

std::string chain_name(std::size_t levels) {
  std::string name;
  // Three levels give "d/d/d"; zero levels give an empty name.
  for (std::size_t level = 0; level < levels; ++level) name += level == 0 ? "d" : "/d";
  return name;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing NUL, which is dropped here: 3 bytes need 5, of which 4 are
  // text.
  out.resize(out.size() - 1);
  return out;
}

std::string unbase64(std::string_view text) {
  // Decoded bytes are never more than the characters they came from, so the text's length is room
  // enough; `size` then gives the real length.
  std::string out(text.size(), '\0');
  std::size_t size = 0;
  // With no characters to ignore and no end pointer, line breaks or trailing text make the
  // decoding fail. Padding is required too: "TQ==" gives one byte, while "TQ" throws.
  check(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &size, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0,
        "not Base64");
  out.resize(size);
  return out;
}

SigningKey::SigningKey(const fs::path& folder) : folder_(folder) {
  fs::create_directories(folder_);
  // -W makes the key without a password, so the later signing runs have nothing to ask for.
  const int status = run_program({std::string(kMinisign), "-G", "-W", "-p", (folder_ / "key.pub").string(), "-s",
                                   (folder_ / "key.sec").string()},
                                  {});
  check(status == 0, "minisign could not make a key pair");
}

std::string SigningKey::public_key() const { return base64(read_file(folder_ / "key.pub")); }

std::string SigningKey::sign(const fs::path& file, std::string_view trusted_comment, bool legacy) const {
  // Shared by all keys in the process and atomic, so each call gets its own number and signature
  // file (signature-0.minisig, then signature-1.minisig), even from several threads.
  static std::atomic<int> counter{0};
  const fs::path signature = folder_ / ("signature-" + std::to_string(counter++) + ".minisig");
  std::vector<std::string> argv{std::string(kMinisign), "-S", "-s", (folder_ / "key.sec").string(), "-m",
                                file.string(), "-x", signature.string(), "-t", std::string(trusted_comment)};
  if (legacy) argv.push_back("-l");
  check(run_program(argv, {}) == 0, "minisign could not sign " + file.string());
  return base64(read_file(signature));
}

}  // namespace kestrova_test
