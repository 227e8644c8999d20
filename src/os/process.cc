/*
 * Joins the system's browserCommand to startDetached and drops the result.
 */
#include "os/process.h"

namespace tw::process {

void openBrowser(const os::environment& env, const std::string& url) {
  (void)startDetached(browserCommand(env, url));
}

}  // namespace tw::process
