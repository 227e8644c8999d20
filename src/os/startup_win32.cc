/*
 * Windows needs neither startup step, so both functions do nothing.
 */
#include "os/startup.h"

namespace tw::process {

void openStandardDescriptors() {}

void forbidCoreDumps() {}

}  // namespace tw::process
