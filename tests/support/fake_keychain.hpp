// An in-memory keychain for tests: items by (service, account), every byte kept, calls
// counted, and a switch that makes every call answer a chosen failure status.
#pragma once

#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <utility>

#include "kestrova_core/vault/keychain.hpp"

namespace kestrova_test {

class FakeKeychain : public kestrova_core::vault::Keychain {
 public:
  using Status = kestrova_core::vault::KeychainStatus;

  kestrova_core::vault::KeychainRead read(std::string_view service,
                                          std::string_view account) override;
  Status add(std::string_view service, std::string_view account, std::string_view data) override;
  Status update(std::string_view service, std::string_view account,
                std::string_view data) override;
  Status remove(std::string_view service, std::string_view account) override;

  // From now on every call answers `status` without touching the items; kKeychainOk
  // restores normal behaviour.
  void fail_with(Status status);

  // The stored data of an item, when there is one.
  std::optional<std::string> item(std::string_view service, std::string_view account) const;

  struct Calls {
    int reads = 0;
    int adds = 0;
    int updates = 0;
    int removes = 0;
  };
  Calls calls() const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  Status failure_ = kestrova_core::vault::kKeychainOk;
  Calls calls_;
};

}  // namespace kestrova_test
