// Reading the process environment on POSIX systems.
#include "os/env.h"

#include <cstdlib>

namespace tw::os {

std::optional<std::string> processVariable(std::string_view name) {
  const std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace tw::os
