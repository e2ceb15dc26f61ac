// The JSON reader on arbitrary bytes. Besides never crashing, it must agree with the grammar
// (nlohmann's own acceptor) except where it refuses on purpose (a NUL byte, nesting deeper
// than the limit, a repeated member unless told to keep them); what it reads must write out
// and read back to the same value, and sort without losing a member; the typed member
// readers must answer every member with a value or an error, never an exception; and the
// checker that builds nothing must answer exactly as the reader (and, without a limit on
// nesting, as the grammar).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <set>
#include <string_view>

#include "kestrova_core/json.hpp"

namespace json = kestrova_core::json;

namespace {

void require(bool holds, const char* promise, std::string_view input) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\ninput: %.*s\n", promise, static_cast<int>(input.size()), input.data());
  std::abort();
}

// The deepest nesting of arrays and objects in a text that is JSON by the grammar.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

bool repeats_a_member(const json::Value& value) {
  if (value.is_array()) {
    for (const auto& item : value)
      if (repeats_a_member(item)) return true;
  } else if (value.is_object()) {
    std::set<std::string_view> names;
    for (const auto& [key, member] : value.items()) {
      if (!names.insert(key).second || repeats_a_member(member)) return true;
    }
  }
  return false;
}

// Reads the first members of an object as T; every kind of value meets every reader soon
// enough without reading all members of a large object.
template <class T>
void read_members(const json::Value& object) {
  constexpr std::size_t kMembersRead = 8;
  std::size_t read = 0;
  for (const auto& [key, member] : object.items()) {
    if (read++ == kMembersRead) break;
    (void)json::member<T>(object, key);
    (void)json::required<T>(object, key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool grammar = text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);

  auto kept = json::parse(text, json::Repeated::keep);
  auto refused = json::parse(text, json::Repeated::refuse);
  // The checker answers as the reader and the grammar do, without a limit as the grammar.
  require(json::is_json(text) == kept.has_value(), "is_json answers as the reader", text);
  require(json::is_json(text, std::numeric_limits<std::size_t>::max()) == grammar, "is_json answers as the grammar", text);
  if (!kept) {
    require(!refused, "a text refused with repeated members kept is read without", text);
    require(!grammar || nesting(text) > json::kMaxDepth, "JSON by the grammar is refused", text);
    return 0;
  }
  require(grammar, "a text that is not JSON by the grammar is read", text);
  require(nesting(text) <= json::kMaxDepth, "a text nested deeper than the limit is read", text);
  require(refused.has_value() == !repeats_a_member(*kept), "repeated members are refused exactly", text);

  const std::string written = json::dump(*kept);
  auto again = json::parse(written, json::Repeated::keep);
  require(again.has_value(), "the written text reads back", text);
  require(json::dump(*again) == written, "the written text reads back the same", text);
  if (!refused) return 0;
  require(json::strict_equal(*again, *refused), "the value read back is equal", text);
  require(json::strict_equal(json::sorted(*refused), *refused), "sorting keeps every member as it was", text);
  if (refused->is_object()) {
    read_members<bool>(*refused);
    read_members<std::string>(*refused);
    read_members<double>(*refused);
    read_members<std::int64_t>(*refused);
    read_members<std::uint64_t>(*refused);
    read_members<json::Value>(*refused);
  }
  return 0;
}
