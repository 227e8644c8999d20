/*
 * Puts processVariable behind the environment interface, through one shared object without state,
 * built on first use.
 */
#include "os/env.h"

namespace tw::os {
namespace {

class systemEnvironment : public environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    return processVariable(name);
  }
};

}  // namespace

const environment& processEnvironment() {
  static const systemEnvironment env;
  return env;
}

}  // namespace tw::os
