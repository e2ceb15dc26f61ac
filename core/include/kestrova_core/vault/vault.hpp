// The vault: where the device's credentials are kept as one text.
//
// A vault is either a keychain item (the generic password of a service, account "state") or
// a file written atomically with `vault::write`. It stores and returns the text as it is
// given; the engine keeps its `Secrets` in it as JSON.
//
//   auto vault = vault::Vault::keychain("Kestrova device", keychain);
//   auto text = vault.load();          // nullopt when nothing is stored yet
//   vault.store(R"({"deviceId":...})");
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrova_core/error.hpp"
#include "kestrova_core/vault/keychain.hpp"

namespace kestrova_core::vault {

// The account of every keychain item the vault uses.
inline constexpr std::string_view kAccount = "state";
// The error of a loaded value that is not valid UTF-8.
inline constexpr std::string_view kInvalidEncoding = "Invalid device vault encoding";

struct KeychainVault {
  std::string service;
  std::shared_ptr<Keychain> keychain;
};

struct FileVault {
  std::filesystem::path path;
};

struct Vault {
  std::variant<KeychainVault, FileVault> kind;

  static Vault keychain(std::string service, std::shared_ptr<Keychain> keychain);
  static Vault file(std::filesystem::path path);

  // The stored text; nullopt when no item or file exists. Errors: "Keychain <status>",
  // `kInvalidEncoding`, or the system error's text for a file that cannot be read.
  Result<std::optional<std::string>> load() const;

  // Creates or replaces the stored text. Errors: "Keychain <status>" or those of
  // `vault::write`.
  Result<void> store(std::string_view text) const;
};

}  // namespace kestrova_core::vault
