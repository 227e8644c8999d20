// What the test protocol server (mcp_server.cc) needs from the system
// beneath it. mcp_server_posix.cc and mcp_server_win32.cc each define it.
#pragma once

namespace tw::testing::sys {

// Ends the server's side of every connection still open on port, so that
// its threads stop waiting for a next request at once: a client keeps its
// connections after a session (the run's one HTTP client may outlive the
// server), and the server would otherwise wait out its keep-alive time.
// Does nothing on Windows.
void shutDownConnections(int port);

}  // namespace tw::testing::sys
