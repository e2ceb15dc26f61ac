/*
 * Each keychain operation takes the mutex, raises its own counter and then answers the status set
 * by fail_with before it looks at the map, so a call made to fail is still counted. Adding and
 * updating stay separate: one refuses an existing item, the other a missing one. The item and
 * calls getters serve the test itself, so they raise no counter and ignore the forced failure.
 */
#include "support/fake_keychain.hpp"

namespace kestrova_test {

namespace vault = kestrova_core::vault;

vault::KeychainRead FakeKeychain::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_.reads;
  if (failure_ != vault::kKeychainOk) return {failure_, {}};
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return {vault::kKeychainItemNotFound, {}};
  return {vault::kKeychainOk, it->second};
}

FakeKeychain::Status FakeKeychain::add(std::string_view service, std::string_view account,
                                       std::string_view data) {
  std::lock_guard lock(mutex_);
  ++calls_.adds;
  if (failure_ != vault::kKeychainOk) return failure_;
  // try_emplace leaves an existing item alone: adding "a" and then "b" under one key answers
  // kKeychainDuplicateItem the second time and keeps "a".
  auto [it, inserted] = items_.try_emplace(Key(service, account), data);
  return inserted ? vault::kKeychainOk : vault::kKeychainDuplicateItem;
}

FakeKeychain::Status FakeKeychain::update(std::string_view service, std::string_view account,
                                          std::string_view data) {
  std::lock_guard lock(mutex_);
  ++calls_.updates;
  if (failure_ != vault::kKeychainOk) return failure_;
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return vault::kKeychainItemNotFound;
  it->second = data;
  return vault::kKeychainOk;
}

FakeKeychain::Status FakeKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_.removes;
  if (failure_ != vault::kKeychainOk) return failure_;
  // erase gives the number of items removed, 0 or 1 here, so removing the same item twice answers
  // kKeychainItemNotFound the second time.
  return items_.erase(Key(service, account)) ? vault::kKeychainOk : vault::kKeychainItemNotFound;
}

void FakeKeychain::fail_with(Status status) {
  std::lock_guard lock(mutex_);
  failure_ = status;
}

std::optional<std::string> FakeKeychain::item(std::string_view service,
                                              std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

FakeKeychain::Calls FakeKeychain::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace kestrova_test
