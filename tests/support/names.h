// Header names as the test servers compare them.
#pragma once

#include <cctype>
#include <string_view>

namespace tw::testing {

// Whether two header names are equal without regard to ASCII case.
inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace tw::testing
