// A body of n bytes that is not all one letter, so that a piece lost,
// repeated or out of order shows in a comparison.
#pragma once

#include <cstddef>
#include <string>

namespace tw::testing {

inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

}  // namespace tw::testing
