#include "os/process.h"

namespace tw::process {

void openBrowser(const environment& env, const std::string& url) {
  (void)startDetached(browserCommand(env, url));
}

}  // namespace tw::process
