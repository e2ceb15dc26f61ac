/*
 * Keeps the scripted audio properties in one map keyed by object and address, where an entry
 * without a value stands for a read that fails. The typed setters turn their value into bytes and
 * end in set_bytes, so the last call for a key wins. The map has no lock of its own, so callers
 * order scripting and reading themselves.
 */
#include "support/fake_properties.hpp"

#include <cstring>

namespace kestrova_test {

FakePropertyTable::Key FakePropertyTable::key(ObjectId object, const Address& address) {
  return {object, address.selector, address.scope, address.element};
}

void FakePropertyTable::set_u32(ObjectId object, Address address, std::uint32_t value) {
  std::vector<std::uint8_t> bytes(sizeof value);
  // Copies the bytes in the machine's own order: 1 becomes 01 00 00 00 on a little-endian machine.
  std::memcpy(bytes.data(), &value, sizeof value);
  set_bytes(object, address, std::move(bytes));
}

void FakePropertyTable::set_f32(ObjectId object, Address address, float value) {
  std::vector<std::uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  set_bytes(object, address, std::move(bytes));
}

void FakePropertyTable::set_text(ObjectId object, Address address, std::string_view text) {
  set_bytes(object, address, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void FakePropertyTable::set_bytes(ObjectId object, Address address, std::vector<std::uint8_t> bytes) {
  properties_[key(object, address)] = std::move(bytes);
}

void FakePropertyTable::set_failing(ObjectId object, Address address) {
  // Keeps the key, so has still answers true while read answers nullopt; remove makes has answer
  // false too.
  properties_[key(object, address)] = std::nullopt;
}

void FakePropertyTable::remove(ObjectId object, Address address) {
  properties_.erase(key(object, address));
}

bool FakePropertyTable::has(ObjectId object, const Address& address) {
  return properties_.contains(key(object, address));
}

std::optional<std::vector<std::uint8_t>> FakePropertyTable::read(ObjectId object,
                                                                 const Address& address) {
  auto found = properties_.find(key(object, address));
  if (found == properties_.end()) return std::nullopt;
  return found->second;
}

FakePropertyTable& installed_fake_properties() {
  // Made once and never deleted, so the reference given to install_output_properties outlives
  // static destruction. Values scripted by one test stay for the next.
  static auto* fake = [] {
    auto* table = new FakePropertyTable;
    kestrova_core::listen::install_output_properties(*table);
    return table;
  }();
  return *fake;
}

}  // namespace kestrova_test
