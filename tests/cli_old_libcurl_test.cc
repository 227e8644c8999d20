// The built program with the oldest libcurl it supports, 7.64.1 (macOS
// 11's): the machine's libcurl behind a stand-in preloaded into the
// program (tests/support/old_libcurl.cc) that reports that version,
// refuses every easy option added since and ends the program when it calls
// a function added since. Tool commands still complete against the test
// protocol server, the same as with a new libcurl.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/cli.h"
#include "support/mcp_server.h"

namespace tw::testing {
namespace {

json::jsonValue parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::jsonValue();
}

class CliOldLibcurlTest : public ::testing::Test {
 protected:
  CliOldLibcurlTest() : server_(options()) {}

  static mcpServer::serverOptions options() {
    mcpServer::serverOptions o;
    o.SessionID = "sess-1";
    return o;
  }

  // Runs the program with the old libcurl; more adds to its environment.
  cliResult run(const std::vector<std::string>& words,
                const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> env = {
        {"LD_PRELOAD", TARNWICK_OLD_LIBCURL},
        // A build with AddressSanitizer wants its runtime loaded first.
        {"ASAN_OPTIONS", "verify_asan_link_order=0"},
        {"TARNWICK_URL", server_.origin()},
        {"TARNWICK_TOKEN", "some-key"},
        {"XDG_CONFIG_HOME", home_.path()},
        {"HOME", home_.path()}};
    for (const auto& [name, value] : more) env[name] = value;
    return runCLI(words, {env, home_.path()});
  }

  mcpServer server_;
  tempDir home_;
};

TEST_F(CliOldLibcurlTest, ToolCommandCompletes) {
  const std::string result = R"({"content":[],"structuredContent":{"rules":["r1"]}})";
  const std::string printed = "{\n  \"rules\": [\n    \"r1\"\n  ]\n}\n";
  struct testCase {
    const char* Name;
    reply Reply;
  } cases[] = {
      {"json reply", reply::ok(parse(result))},
      // An event before the response: the program waits on the stream.
      {"event stream", [&] {
         reply r = reply::ok(parse(result));
         r.Stream = true;
         r.Events = {streamEvent::of(parse(R"({"jsonrpc":"2.0","method":"notifications/message",
             "params":{"level":"info","data":"working"}})"))};
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mcpServer server(options());
    server.on("tools/call", [r = c.Reply](const receivedRequest&) { return r; });
    const auto r = run({"rules"}, {{"TARNWICK_URL", server.origin()}});
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Out, printed);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(server.methods(),
              (std::vector<std::string>{"server/discover", "tools/call", "DELETE"}));
  }
}

// Failures are worded as with a new libcurl.
TEST_F(CliOldLibcurlTest, FailuresWordedAsBefore) {
  struct testCase {
    const char* Name;
    std::map<std::string, std::string> Env;
    std::string Err;
  } cases[] = {
      // The protocols are limited with the option 7.64.1 has: refused as
      // well, it fails the exchange.
      {"older protocols option refused",
       {{"OLD_LIBCURL_REFUSE", "CURLOPT_PROTOCOLS"}},
       "calling \"initialize\": sending \"initialize\": rejected by transport: Post \"" +
           server_.origin() +
           "/mcp\": http client: option CURLOPT_PROTOCOLS not supported by libcurl\n"},
      {"port out of range",
       {{"TARNWICK_URL", "http://127.0.0.1:99999"}},
       "calling \"initialize\": sending \"initialize\": rejected by transport: Post "
       "\"http://127.0.0.1:99999/mcp\": port number was not a decimal number between 0 and "
       "65535\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto r = run({"rules"}, c.Env);
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Status, 1);
  }
}

}  // namespace
}  // namespace tw::testing
