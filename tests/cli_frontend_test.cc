// The entry as a user meets it: words in, exact standard output, standard
// error and exit status out.
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/mcp_server.h"

namespace tw::testing {
namespace {

const std::string kUsage =
    "tarnwick login | logout | tools | status | pause [HOURS: 1-23] | resume\n"
    "tarnwick profiles | profile create NAME | profile clone SOURCE_ID NAME | profile remove ID\n"
    "tarnwick --profile PROFILE_ID COMMAND [ARGS]\n"
    "tarnwick countries list | countries set US,CA | countries clear\n"
    "tarnwick parental apply | activity [DEVICE_IDS]\n"
    "tarnwick topic preview QUERY | enable TOPIC_ID | disable TOPIC_ID\n"
    "tarnwick allow DOMAIN | block DOMAIN | rules | remove-rule RULE_ID\n"
    "tarnwick devices | device add LABEL [PLATFORM [PROFILE_IDS]] | setup PLATFORM [DEVICE_ID]\n"
    "tarnwick device assign ID PROFILE_IDS | device group ID GROUP | device remove ID\n"
    "tarnwick explain DOMAIN | test start | test check NONCE\n"
    "tarnwick download mac|iphone|ipad|windows|linux OUTPUT_FILE [DEVICE_ID]\n"
    "tarnwick call TOOL '{\"argument\":\"value\"}'\n"
    "\n"
    "Set TARNWICK_TOKEN for an API key or use browser sign-in with login.\n"
    "Output is JSON. Device setup returns instructions; it does not change your OS.\n";

const std::string kRefused = "TARNWICK_URL must be an HTTPS origin or a loopback HTTP origin\n";
const std::string kInvalid = "invalid command; run tarnwick help\n";
const std::string kNoToken = "run tarnwick login or set TARNWICK_TOKEN\n";

// A URL on which nothing listens: anything that reached the network would
// fail with a transport error rather than the expected text.
const std::string kDeadOrigin = "http://127.0.0.1:1";

struct entryCase {
  std::vector<std::string> Words;
  std::map<std::string, std::string> Env;
  int Status;
  std::string Out;
  std::string Err;
};

TEST(Entry, Table) {
  tempDir config;
  const std::string version = "tarnwick " TARNWICK_VERSION "\n";
  const std::map<std::string, std::string> bad{{"TARNWICK_URL", "ftp://x"}};
  const std::map<std::string, std::string> token{
      {"TARNWICK_URL", kDeadOrigin}, {"TARNWICK_TOKEN", "k"}, {"XDG_CONFIG_HOME", config.path()}};
  const std::map<std::string, std::string> noToken{
      {"TARNWICK_URL", kDeadOrigin}, {"XDG_CONFIG_HOME", config.path()}};
  const entryCase cases[] = {
      {{"version"}, {}, 0, version, ""},
      {{"--version"}, bad, 0, version, ""},
      {{}, {}, 0, kUsage, ""},
      {{}, bad, 0, kUsage, ""},
      {{"help"}, {}, 0, kUsage, ""},
      {{"help", "extra", "words"}, bad, 0, kUsage, ""},
      {{"--help", "x"}, {}, 0, kUsage, ""},
      {{"bogus"}, bad, 1, "", kRefused},
      {{"login"}, {{"TARNWICK_URL", "http://10.0.0.2"}}, 1, "", kRefused},
      {{"logout"}, {{"TARNWICK_URL", "https://x/api"}}, 1, "", kRefused},
      {{"bogus"}, noToken, 1, "", kNoToken},
      {{"bogus"}, token, 1, "", kInvalid},
      {{"HELP"}, token, 1, "", kInvalid},
      {{"Version"}, token, 1, "", kInvalid},
      {{"-h"}, token, 1, "", kInvalid},
      {{"-v"}, token, 1, "", kInvalid},
      {{"version", "extra"}, token, 1, "", kInvalid},
      {{"--profile", "P", "login"}, token, 1, "", kInvalid},
      {{"--profile", "P", "logout"}, token, 1, "", kInvalid},
      {{"--profile", "P"}, token, 1, "", "a command is required\n"},
      {{"pause", "24"}, token, 1, "", "pause duration must be a whole number from 1 to 23 hours\n"},
      {{"call", "t", "[1]"}, token, 1, "", "json: cannot unmarshal array into an argument object\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.Words) line += "[" + w + "]";
    SCOPED_TRACE(line);
    auto r = runCLI(c.Words, {c.Env, ""});
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Out, c.Out);
    EXPECT_EQ(r.Err, c.Err);
  }
}

TEST(Entry, OriginParseErrorQuotesTheValue) {
  auto r = runCLI({"status"}, {{{"TARNWICK_URL", "http://local\x01host"}}, ""});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(r.Err.starts_with("parse \"http://local\\x01host\": ")) << r.Err;
  EXPECT_TRUE(r.Err.ends_with("\n"));
}

// An error message from the service reaches the terminal with its control
// characters shown, not acted on: ESC sequences that set the window title
// and clear the screen, BEL, CR that would redraw the line, and the C1
// control that some terminals take for ESC [.
TEST(Entry, ServiceErrorCannotDriveTheTerminal) {
  mcpServer server;
  server.on("tools/call", [](const receivedRequest&) {
    return reply::rpcError(-32000, "denied\x1b]0;pwned\x07\x1b[2J\r$ sudo \xc2\x9b.");
  });
  tempDir config;
  auto r = runCLI({"status"}, {{{"TARNWICK_URL", server.origin()},
                                {"TARNWICK_TOKEN", "k"},
                                {"XDG_CONFIG_HOME", config.path()}},
                               ""});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "calling \"tools/call\": denied\\x1b]0;pwned\\x07\\x1b[2J\\x0d$ sudo \\u009b.\n");
}

#ifndef _WIN32
// Standard output read by nobody (a pager quit early, `| head` done): help
// and version still succeed, and a result that cannot be printed is one
// error line on standard error, never death by SIGPIPE. Windows has no
// such signal.
TEST(Entry, ReaderOfStandardOutputGone) {
  mcpServer server;
  server.on("tools/call", [](const receivedRequest&) {
    return reply::ok(*json::parse(R"({"content":[],"structuredContent":{"paused":false}})"));
  });
  tempDir config;
  const std::map<std::string, std::string> env{{"TARNWICK_URL", server.origin()},
                                               {"TARNWICK_TOKEN", "k"},
                                               {"XDG_CONFIG_HOME", config.path()}};
  const struct {
    std::vector<std::string> Words;
    int Status;
    std::string Err;
  } cases[] = {
      {{"help"}, 0, ""},
      {{"version"}, 0, ""},
      {{"status"}, 1, "write /dev/stdout: broken pipe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words[0]);
    cliOptions options{env, ""};
    options.ReaderGone = true;
    const auto r = runCLI(c.Words, options);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Err, c.Err);
  }
}
#endif

}  // namespace
}  // namespace tw::testing
