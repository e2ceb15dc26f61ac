// A scriptable audio property table for tests: every property of every object is absent
// (the default), failing (it exists but reading it fails) or a value of any size.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrova_core/listen/output.hpp"

namespace kestrova_test {

class FakePropertyTable : public kestrova_core::listen::PropertyTable {
 public:
  using Address = kestrova_core::listen::PropertyAddress;
  using ObjectId = kestrova_core::listen::ObjectId;

  // A 4-byte unsigned value.
  void set_u32(ObjectId object, Address address, std::uint32_t value);
  // A 4-byte float value.
  void set_f32(ObjectId object, Address address, float value);
  // A text, as its bytes without terminator.
  void set_text(ObjectId object, Address address, std::string_view text);
  // Any bytes, for values of the wrong size.
  void set_bytes(ObjectId object, Address address, std::vector<std::uint8_t> bytes);
  // The property exists but every read of it fails.
  void set_failing(ObjectId object, Address address);
  // The property does not exist.
  void remove(ObjectId object, Address address);

  bool has(ObjectId object, const Address& address) override;
  std::optional<std::vector<std::uint8_t>> read(ObjectId object, const Address& address) override;

 private:
  using Key = std::tuple<ObjectId, std::uint32_t, std::uint32_t, std::uint32_t>;
  static Key key(ObjectId object, const Address& address);

  // A property present without a value is failing.
  std::map<Key, std::optional<std::vector<std::uint8_t>>> properties_;
};

// The fake installed as the process's audio property table (installed on first use); tests that
// use it script what they need first.
FakePropertyTable& installed_fake_properties();

}  // namespace kestrova_test
