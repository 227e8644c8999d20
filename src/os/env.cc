#include "os/env.h"

namespace tw {
namespace {

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    return processVariable(name);
  }
};

}  // namespace

const Environment& processEnvironment() {
  static const ProcessEnvironment env;
  return env;
}

}  // namespace tw
