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

TEST(CliInterrupt, SignalDuringACallClosesTheSession) {
  struct Case {
    const char* name;
    int first;
    int second;  // sent while the closing DELETE waits for its reply; 0: none
    int status;
  } cases[] = {
      {"ctrl-c", SIGINT, 0, 130},
      {"sigterm", SIGTERM, 0, 143},
      // The second ends the process at once, by its own signal.
      {"sigterm, then ctrl-c", SIGTERM, SIGINT, 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpServer::Options o;
    o.sessionId = "sess-1";
    McpServer server(o);
    Gate called, deleted, done;
    server.on("tools/call", [&](const Received&) {
      Reply r = Reply::ok({{"content", json::Value::array()}});
      r.before = [&] {
        called.open();
        (void)done.wait();
      };
      return r;
    });
    server.on("DELETE", [&](const Received&) {
      Reply r = Reply::http(200);
      r.before = [&] {
        deleted.open();
        // The reply is held when a second signal is to arrive meanwhile.
        if (c.second) (void)done.wait();
      };
      return r;
    });
    TempDir home;
    CliOptions options;
    options.env = {{"TARNWICK_URL", server.origin()},
                   {"TARNWICK_TOKEN", "some-key"},
                   {"HOME", home.path()},
                   {"XDG_CONFIG_HOME", home.path()}};
    options.started = [&](long pid) {
      ASSERT_TRUE(called.wait()) << "the call never arrived";
      kill(static_cast<pid_t>(pid), c.first);
      if (!c.second) return;
      ASSERT_TRUE(deleted.wait()) << "the session was not closed";
      kill(static_cast<pid_t>(pid), c.second);
    };
    const CliResult r = runCli({"status"}, options);
    done.open();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"server/discover", "tools/call", "DELETE"}));
  }
}

}  // namespace
}  // namespace tw::testing

#endif  // _WIN32
