/*
 * Reads minisign public keys and signatures, each handed over as Base64 of a whole minisign file,
 * and checks a file on disk against them. Both readers decode twice: the outer Base64 gives text
 * lines, and the Base64 of single lines gives the algorithm, key id and key or signature bytes.
 * verify_file then compares the key ids, hashes the file, checks the signature over that hash and
 * last checks the global signature that covers the trusted comment. The comment it returns has
 * passed that last check, which the one in a Signature fresh from read_signature has not.
 */
#include "kestrova_app/updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fd.hpp"

namespace kestrova_app::updater {
namespace {

using kestrova_core::fail;
using kestrova_core::Result;

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";
// The key line's algorithm.
constexpr std::string_view kKeyAlgorithm = "Ed";
// A signature line's algorithm: the prehashed form, the only one taken, and the legacy form,
// refused by name.
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::size_t kAlgorithmSize = 2;
// Algorithm, 8-byte key id, then the key: 2 + 8 + 32 = 42 bytes. A signature line holds 2 + 8 + 64
// = 74.
constexpr std::size_t kKeyLineSize = kAlgorithmSize + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureLineSize = kAlgorithmSize + 8 + crypto_sign_BYTES;
// 64 bytes of BLAKE2b, the digest that prehashed minisign signatures cover. Another length changes
// the whole digest, so no signature would match.
constexpr std::size_t kPrehashSize = crypto_generichash_BYTES_MAX;
constexpr std::size_t kReadChunk = 64 * 1024;

// The static runs sodium_init once, even when several threads arrive together. It returns 1 when
// the library was already started, so only a negative value is a failure.
Result<void> ready() {
  static const int state = sodium_init();
  if (state < 0) return fail("libsodium cannot start");
  return {};
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::optional<std::string> from_base64(std::string_view text) {
  // Room rounded up: the 56 characters of a key line reserve 45 bytes, of which 42 are filled, and
  // the resize below cuts the rest.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  // With no characters to ignore and no end pointer, decoding fails on anything left over, such as
  // a line break inside the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(size);
  return out;
}

// The lines of a decoded file: split at "\n", a "\r" before it dropped, trailing empty lines
// left out.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, so the decoded string must outlive them; both readers
  // hold it in a local until they return.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a further line break `end` is npos and substr takes the whole rest, so a last line
    // that lacks its "\n" still counts.
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Copies exactly N bytes and checks no length, so the caller must have tested the decoded size
// first. The view may run on past N, as it does when the key id is taken from a whole key line.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::string system_error(int error) { return std::strerror(error); }

// Hashes from the descriptor's current position to the end, one chunk at a time, so memory use
// does not grow with the archive.
Result<std::array<std::uint8_t, kPrehashSize>> hash_file(int fd) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kPrehashSize);
  std::vector<unsigned char> chunk(kReadChunk);
  while (true) {
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    // A signal that arrives before any byte was read is no failure; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("reading the update archive: " + system_error(errno));
    if (got == 0) break;
    crypto_generichash_update(&state, chunk.data(), std::size_t(got));
  }
  std::array<std::uint8_t, kPrehashSize> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view base64) {
  constexpr std::string_view kWhat = "the update key cannot be read";
  if (auto started = ready(); !started) return std::unexpected(std::move(started).error());
  const auto text = from_base64(trim(base64));
  if (!text) return fail(std::string(kWhat) + ": it is not Base64");
  const auto lines = lines_of(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail(std::string(kWhat) + ": it is not a minisign public key file");
  const auto key_line = from_base64(lines[1]);
  // The exact size keeps the two copies below in bounds: bytes 0 to 1 are the algorithm, 2 to 9
  // the key id and 10 to 41 the key.
  if (!key_line || key_line->size() != kKeyLineSize || !key_line->starts_with(kKeyAlgorithm))
    return fail(std::string(kWhat) + ": its key line is not an Ed25519 key");
  PublicKey key;
  copy_into(key.key_id, std::string_view(*key_line).substr(kAlgorithmSize));
  copy_into(key.key, std::string_view(*key_line).substr(kAlgorithmSize + key.key_id.size()));
  return key;
}

// Checks the shape only: untrusted comment, signature line, trusted comment and global signature,
// in that order. The result proves nothing until verify_file has accepted it.
Result<Signature> read_signature(std::string_view base64) {
  constexpr std::string_view kWhat = "the update signature cannot be read";
  const auto text = from_base64(trim(base64));
  if (!text) return fail(std::string(kWhat) + ": it is not Base64");
  const auto lines = lines_of(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(std::string(kWhat) + ": it is not a minisign signature file");
  const auto signature_line = from_base64(lines[1]);
  if (!signature_line || signature_line->size() != kSignatureLineSize)
    return fail(std::string(kWhat) + ": its signature line is malformed");
  const auto algorithm = std::string_view(*signature_line).substr(0, kAlgorithmSize);
  // Told apart from other unknown algorithms for the sake of its message. The two names differ
  // only in the case of the second letter.
  if (algorithm == kLegacyAlgorithm)
    return fail(std::string(kWhat) +
                ": it is a legacy signature over the whole file; only prehashed signatures (minisign -S) are accepted");
  if (algorithm != kPrehashedAlgorithm) return fail(std::string(kWhat) + ": unknown signature algorithm");
  const auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return fail(std::string(kWhat) + ": its global signature is malformed");

  Signature signature;
  copy_into(signature.key_id, std::string_view(*signature_line).substr(kAlgorithmSize));
  copy_into(signature.signature, std::string_view(*signature_line).substr(kAlgorithmSize + 8));
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(signature.global_signature, *global);
  return signature;
}

Result<std::string> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
  if (auto started = ready(); !started) return std::unexpected(std::move(started).error());
  // The key id is a label and proves nothing, but comparing it first names the real cause before
  // the archive is read.
  if (signature.key_id != key.key_id)
    return fail("the update is signed with another key (key id " + key_id_text(signature.key_id) + ", expected " +
                key_id_text(key.key_id) + ")");

  // O_NOFOLLOW makes the open fail when the last path component is a link.
  const detail::Fd archive(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (archive.get() < 0) return fail("opening the update archive: " + system_error(errno));
  const auto digest = hash_file(archive.get());
  if (!digest) return std::unexpected(digest.error());
  if (crypto_sign_verify_detached(signature.signature.data(), digest->data(), digest->size(), key.key.data()) != 0)
    return fail("the update archive does not match its signature");

  // The global signature covers the 64 signature bytes followed by the comment without its prefix.
  // This ties the two together: a comment taken from another signature by the same key fails here.
  std::string signed_text(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_text += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(signed_text), signed_text.size(),
                                  key.key.data()) != 0)
    return fail("the update signature's trusted comment does not match its signature");
  return signature.trusted_comment;
}

// Goes through the tab-separated fields and takes the first that starts with "version:". With
// "timestamp:1", a tab and "version:1.2.0", the first pass skips the timestamp and the second
// returns "1.2.0". The value is not checked here and may be empty.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  while (true) {
    const auto tab = trusted_comment.find('\t');
    const auto field = trusted_comment.substr(0, tab);
    if (field.starts_with(kVersionField)) return std::string(field.substr(kVersionField.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

std::string key_id_text(const KeyId& id) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The id is stored lowest byte first, so it is printed from the last byte back: 01 02 followed
  // by six zero bytes reads 0000000000000201, then "201" without the leading zeros.
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    out += kDigits[*byte >> 4];
    out += kDigits[*byte & 0xF];
  }
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

}  // namespace kestrova_app::updater
