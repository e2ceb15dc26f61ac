// The keychain the vault keeps its secret in: one generic password per (service, account).
//
// The vault needs four calls on one item, each answering a status code; the codes are the
// keychain's own numbers, because a failure reaches the user and the reports as
// "Keychain <status>". Item data is bytes: a backend must carry every byte value, NUL included.
//
// The Linux backend (Secret Service through libsecret) lives in kestrova_platform_keychain;
// tests use an in-memory fake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova_core::vault {

using KeychainStatus = std::int32_t;

inline constexpr KeychainStatus kKeychainOk = 0;
// A call was given an unusable argument or answered an unusable result.
inline constexpr KeychainStatus kKeychainParam = -50;
// No keychain service can be reached.
inline constexpr KeychainStatus kKeychainNotAvailable = -25291;
// `add` found an item with the same service and account.
inline constexpr KeychainStatus kKeychainDuplicateItem = -25299;
// No item with that service and account.
inline constexpr KeychainStatus kKeychainItemNotFound = -25300;
// The keychain is locked and would have to ask the user, or did not answer in time.
inline constexpr KeychainStatus kKeychainInteractionNotAllowed = -25308;

// What `Keychain::read` answers: the data only when the status is `kKeychainOk`.
struct KeychainRead {
  KeychainStatus status = kKeychainOk;
  std::string data;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's data, or `kKeychainItemNotFound`, or another failure status.
  virtual KeychainRead read(std::string_view service, std::string_view account) = 0;
  // Creates the item; `kKeychainDuplicateItem` when it already exists.
  virtual KeychainStatus add(std::string_view service, std::string_view account,
                             std::string_view data) = 0;
  // Replaces the data of an existing item; `kKeychainItemNotFound` when there is none.
  virtual KeychainStatus update(std::string_view service, std::string_view account,
                                std::string_view data) = 0;
  // Deletes the item; `kKeychainItemNotFound` when there is none.
  virtual KeychainStatus remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace kestrova_core::vault
