// The process environment behind a small interface, so tests can supply
// their own variables.
#pragma once

#include <map>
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

// A fixed set of variables.
class mapEnvironment : public environment {
 public:
  mapEnvironment() = default;
  explicit mapEnvironment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(std::string_view name) {
    if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
  }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace tw::os
