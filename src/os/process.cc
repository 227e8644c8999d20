#include "os/process.h"

namespace tw::process {

void openBrowser(const Environment& env, const std::string& url) {
  (void)startDetached(browserCommand(env, url));
}

}  // namespace tw::process
