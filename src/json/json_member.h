// Members of a JSON object: looking one up without creating it, and
// appending one whose name is known to be new.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"

namespace tw::json {

// The member called name when value is an object that has one, else
// nullptr (also when value is not an object at all).
inline const jsonValue* memberOf(const jsonValue& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

// Appends a member to object (which must be an object) without looking
// for one of the same name: for names taken from another object, which are
// unique already. operator[] looks the name up first, which makes filling
// a large object quadratic.
inline void appendNew(jsonValue& object, std::string name, jsonValue member) {
  static_cast<jsonValue::object_t::Container&>(object.get_ref<jsonValue::object_t&>())
      .emplace_back(std::move(name), std::move(member));
}

}  // namespace tw::json
