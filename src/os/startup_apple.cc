#include <sys/resource.h>

#include "os/startup.h"

namespace tw::process {

// No core file at all; the browser the program starts is handed to
// LaunchServices by open(1), so the limit does not reach it.
void forbidCoreDumps() {
  const struct rlimit none = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace tw::process
