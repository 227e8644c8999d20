// Header names as the test servers compare them.
#pragma once

#include <string_view>

#include "text/ascii.h"

namespace tw::testing {

// Whether two header names are equal without regard to ASCII case.
inline bool sameName(std::string_view a, std::string_view b) { return ascii::equalFold(a, b); }

}  // namespace tw::testing
