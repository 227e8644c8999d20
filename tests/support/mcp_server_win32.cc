// Ending a test server's open connections on Windows: nothing is done, the
// server waits out its keep-alive time.
#include "support/mcp_server_system.h"

namespace tw::testing::sys {

void shutDownConnections(int port) {
  (void)port;
}

}  // namespace tw::testing::sys
