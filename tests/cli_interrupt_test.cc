// Ctrl-C and SIGTERM during a tool call, as a terminal or a service
// manager sends them: real signals to the built program while the test
// protocol server holds the call's reply.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/cli.h"
#include "support/gate.h"
#include "support/mcp_server.h"

namespace tw::testing {
namespace {

// A run against origin with an API key and a home folder of its own.
cliOptions withKey(const std::string& origin, const tempDir& home) {
  cliOptions options;
  options.Env = {{"TARNWICK_URL", origin},
                 {"TARNWICK_TOKEN", "some-key"},
                 {"HOME", home.path()},
                 {"XDG_CONFIG_HOME", home.path()}};
  return options;
}

TEST(CliInterrupt, SignalDuringACallClosesTheSession) {
  struct testCase {
    const char* Name;
    int First;
    int Second;  // sent while the closing DELETE waits for its reply; 0: none
    int Status;
  } cases[] = {
      {"ctrl-c", SIGINT, 0, 130},
      {"sigterm", SIGTERM, 0, 143},
      // The terminal closed, or the ssh connection dropped.
      {"sighup", SIGHUP, 0, 129},
      // The second ends the process at once, by its own signal.
      {"sigterm, then ctrl-c", SIGTERM, SIGINT, 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mcpServer::serverOptions o;
    o.SessionID = "sess-1";
    mcpServer server(o);
    gate called, deleted, done;
    server.on("tools/call", [&](const receivedRequest&) {
      reply r = reply::ok({{"content", json::jsonValue::array()}});
      r.Before = [&] {
        called.open();
        (void)done.wait();
      };
      return r;
    });
    server.on("DELETE", [&](const receivedRequest&) {
      reply r = reply::http(200);
      r.Before = [&] {
        deleted.open();
        // The reply is held when a second signal is to arrive meanwhile.
        if (c.Second) (void)done.wait();
      };
      return r;
    });
    tempDir home;
    cliOptions options = withKey(server.origin(), home);
    options.Started = [&](long pid) {
      ASSERT_TRUE(called.wait()) << "the call never arrived";
      kill(static_cast<pid_t>(pid), c.First);
      if (!c.Second) return;
      ASSERT_TRUE(deleted.wait()) << "the session was not closed";
      kill(static_cast<pid_t>(pid), c.Second);
    };
    const cliResult r = runCLI({"status"}, options);
    done.open();
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"server/discover", "tools/call", "DELETE"}));
  }
}

// One SIGTERM ends a run blocked where nothing looks at the interrupt,
// here writing a long result to a pipe nobody reads: the run stops by the
// signal soon after, instead of waiting for the reader for ever.
TEST(CliInterrupt, SignalEndsARunBlockedWriting) {
  mcpServer::serverOptions o;
  o.SessionID = "sess-1";
  mcpServer server(o);
  server.on("tools/call", [&](const receivedRequest&) {
    return reply::ok({{"content", json::jsonValue::array()},
                      {"structuredContent", {{"long", std::string(1 << 20, 'x')}}}});
  });
  tempDir home;
  cliOptions options = withKey(server.origin(), home);
  options.OutputStalls = true;
  options.Started = [&](long pid) { kill(static_cast<pid_t>(pid), SIGTERM); };
  const cliResult r = runCLI({"status"}, options);
  EXPECT_EQ(r.Status, 143);
  EXPECT_EQ(r.Err, "");
}

}  // namespace
}  // namespace tw::testing

#endif  // _WIN32
