// Looking up one member of a JSON object without creating it.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"

namespace tw::json {

// The member called name when value is an object that has one, else
// nullptr (also when value is not an object at all).
inline const Value* memberOf(const Value& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

}  // namespace tw::json
