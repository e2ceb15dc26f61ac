// minisign signatures of update archives, checked with libsodium's Ed25519.
//
// The build carries the public key as the Base64 text of the whole `.pub` file (an
// untrusted-comment line and the key line: "Ed", an 8-byte key id and the 32-byte key). The
// manifest carries each archive's `.minisig` file the same way: an untrusted comment, the
// signature line ("ED", the key id and 64 bytes of Ed25519 over the archive's BLAKE2b-512
// hash), a trusted comment and a global signature over the signature and the trusted comment
// together. Only that prehashed form, the one `minisign -S` makes, is accepted: the legacy form
// ("Ed", a signature over the file's bytes themselves) would let the signature of a release
// vouch for a 64-byte file that holds the release's hash.
//
//   auto key = updater::read_public_key(settings.pubkey);
//   auto signature = updater::read_signature(download.signature);
//   auto comment = updater::verify_file(*key, *signature, archive);  // the trusted comment
//   if (comment && updater::signed_version(*comment) == "1.0.2") { ... }
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_core/error.hpp"

namespace kestrova_app::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A prehashed signature: made over the BLAKE2b-512 hash of the file.
struct Signature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: ".
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the Base64 text of a `.pub` file; white space around it is dropped.
kestrova_core::Result<PublicKey> read_public_key(std::string_view base64);

// Reads the Base64 text of a `.minisig` file; white space around it is dropped. A legacy
// signature is refused here, whoever made it.
kestrova_core::Result<Signature> read_signature(std::string_view base64);

// Checks that `signature` was made by `key` over the file and over its trusted comment, and
// answers the trusted comment. Fails on another key id, on a signature that does not verify,
// on a trusted comment that does not verify and on an unreadable file. The file is read in
// pieces, never held whole.
kestrova_core::Result<std::string> verify_file(const PublicKey& key, const Signature& signature,
                                               const std::filesystem::path& file);

// The text after "version:" in the first tab-separated field of `trusted_comment` that begins
// with it; nullopt when no field does.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// A key id as minisign prints it: the 64-bit number, last byte most significant, in upper-case
// hexadecimal without leading zeros ("CFF04B9BB003B9" for the bytes B9 03 B0 9B 4B F0 CF 00).
std::string key_id_text(const KeyId& id);

}  // namespace kestrova_app::updater
