// The process environment behind a small interface, so tests can supply
// their own variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::os {

class environment {
 public:
  virtual ~environment() = default;
  // The variable's value, or nullopt when it is not set.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // The value, with unset read as empty.
  std::string value(std::string_view name) const { return get(name).value_or(""); }
};

// The real environment of this process.
const environment& processEnvironment();

// One variable of this process's environment as UTF-8, or nullopt when it
// is not set; each system's variant is in env_posix.cc and env_win32.cc.
std::optional<std::string> processVariable(std::string_view name);

}  // namespace tw::os
