// Reading members of the service's records, whose shapes the agent does not trust.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrova_core/json.hpp"

namespace kestrova_app::agent {

// Member `key` of an object; null when the value is not an object or lacks it.
inline kestrova_core::json::Value member_of(const kestrova_core::json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? kestrova_core::json::Value(nullptr) : *it;
}

// Member `key` when it is a text.
inline std::optional<std::string> text_member(const kestrova_core::json::Value& object, std::string_view key) {
  kestrova_core::json::Value value = member_of(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Member `key` when it is a number (integer or fraction), as a double.
inline std::optional<double> number_member(const kestrova_core::json::Value& object, std::string_view key) {
  kestrova_core::json::Value value = member_of(object, key);
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

}  // namespace kestrova_app::agent
