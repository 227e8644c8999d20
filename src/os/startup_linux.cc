#include <sys/prctl.h>

#include "os/startup.h"

namespace tw::process {

// A process that is not dumpable leaves no core file and cannot be traced
// by other processes of its user; both come back for a program it starts.
void forbidCoreDumps() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace tw::process
