/*
 * Loads and stores one text, either as a keychain entry or as a file, depending on which
 * alternative `kind` holds. A load has three outcomes: the text, an empty optional when nothing is
 * stored yet, or an error. Both load paths end in `decoded`, so bytes that are not UTF-8 come back
 * as an error, while a store passes its text on without that check.
 */
#include "kestrova_core/vault/vault.hpp"

#include <unicode/utf8.h>

#include <cerrno>

#include "kestrova_core/vault/write.hpp"

namespace kestrova_core::vault {
namespace {

std::unexpected<Error> keychain_error(KeychainStatus status) {
  return fail("Keychain " + std::to_string(status));
}

bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT moves `i` past what it read and sets `c` below zero for an ill-formed or cut-off
    // sequence. Empty text counts as valid.
    if (c < 0) return false;
  }
  return true;
}

Result<std::optional<std::string>> decoded(std::string bytes) {
  if (!valid_utf8(bytes)) return fail(std::string(kInvalidEncoding));
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> load_keychain(const KeychainVault& vault) {
  KeychainRead read = vault.keychain->read(vault.service, kAccount);
  if (read.status == kKeychainItemNotFound) return std::optional<std::string>();
  if (read.status != kKeychainOk) return keychain_error(read.status);
  return decoded(std::move(read.data));
}

Result<std::optional<std::string>> load_file(const FileVault& vault) {
  auto bytes = read_file(vault.path);
  if (!bytes) {
    // Only a file that does not exist counts as nothing stored; any other errno, such as EACCES,
    // stays an error, so callers can tell unreadable from missing.
    if (bytes.error() == ENOENT) return std::optional<std::string>();
    return fail(system_error_text(bytes.error()));
  }
  return decoded(std::move(*bytes));
}

Result<void> store_keychain(const KeychainVault& vault, std::string_view text) {
  KeychainStatus status = vault.keychain->add(vault.service, kAccount, text);
  // An existing entry makes `add` report a duplicate, and only then is it overwritten; the check
  // below sees the status of the last call made.
  if (status == kKeychainDuplicateItem) status = vault.keychain->update(vault.service, kAccount, text);
  if (status != kKeychainOk) return keychain_error(status);
  return {};
}

}  // namespace

Vault Vault::keychain(std::string service, std::shared_ptr<Keychain> keychain) {
  return Vault{KeychainVault{std::move(service), std::move(keychain)}};
}

Vault Vault::file(std::filesystem::path path) { return Vault{FileVault{std::move(path)}}; }

Result<std::optional<std::string>> Vault::load() const {
  if (const auto* keychain = std::get_if<KeychainVault>(&kind)) return load_keychain(*keychain);
  return load_file(std::get<FileVault>(kind));
}

Result<void> Vault::store(std::string_view text) const {
  if (const auto* keychain = std::get_if<KeychainVault>(&kind)) return store_keychain(*keychain, text);
  return write(std::get<FileVault>(kind).path, text);
}

}  // namespace kestrova_core::vault
