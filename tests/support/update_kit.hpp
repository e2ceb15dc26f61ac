// What updater tests make at run time: tar archives of any shape (hostile ones included),
// minisign keys and signatures made with Debian's `minisign` tool, and application bundles.
//
//   kestrova_test::SigningKey key(dir / "key");
//   kestrova_test::write_archive(dir / "update.tar.gz", kestrova_test::bundle_entries("1.0.2"));
//   const std::string signature = key.sign(dir / "update.tar.gz", "version:1.0.2");
//   settings.pubkey = key.public_key();
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_test {

// One entry of a tar archive, written exactly as given (absolute names and ".." included).
struct TarEntry {
  enum class Kind { file, folder, link, hard_link, char_device, fifo };
  std::string name{};
  Kind kind = Kind::file;
  std::string data{};
  // The target of a link or hard link.
  std::string target{};
  unsigned mode = 0644;
  // Zero bytes written after `data` (a large, highly compressible file).
  std::uint64_t zeros = 0;
};

TarEntry file_entry(std::string name, std::string data, unsigned mode = 0644);
TarEntry folder_entry(std::string name);
TarEntry link_entry(std::string name, std::string target);

// Writes a gzip-compressed tar (pax) archive of the entries, in order.
void write_archive(const std::filesystem::path& file, const std::vector<TarEntry>& entries);

// The entries of a bundle "Kestrova.app" whose executable is a shell script and whose
// Contents/Resources/version holds `version`.
std::vector<TarEntry> bundle_entries(std::string_view version);

// Makes the same bundle on disk inside `folder`; answers the executable's path.
std::filesystem::path make_bundle(const std::filesystem::path& folder, std::string_view version);

// The text of the bundle's Contents/Resources/version; empty when it cannot be read.
std::string bundle_version(const std::filesystem::path& bundle);

// Makes `levels` folders named "d", each inside the one before, in the existing `folder`, with
// a file "f" in every one. Made through open folders, so the chain may be far longer than
// PATH_MAX; `chain_name(levels)` is the path of its deepest folder relative to `folder`.
void make_chain(const std::filesystem::path& folder, std::size_t levels);
std::string chain_name(std::size_t levels);

// Standard Base64 of the bytes, and back (throws on text that is not Base64).
std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

// A minisign key pair without a password, made by `minisign -G -W` in `folder`.
class SigningKey {
 public:
  explicit SigningKey(const std::filesystem::path& folder);

  // The Base64 of the whole public key file, as the build setting holds it.
  std::string public_key() const;
  // Signs `file` with this trusted comment (the legacy form when `legacy`); answers the
  // Base64 of the signature file, as the manifest carries it.
  std::string sign(const std::filesystem::path& file, std::string_view trusted_comment, bool legacy = false) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace kestrova_test
