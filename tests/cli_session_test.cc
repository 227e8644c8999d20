// Tool commands as a user meets them: the built program run against the
// test protocol server on 127.0.0.1, with TARNWICK_TOKEN as the bearer
// credential; exact standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/cli.h"
#include "support/closing_server.h"
#include "support/grammar.h"
#include "support/mcp_server.h"
#include "text/base64.h"

namespace tw::testing {
namespace {

const std::string kNextStep =
    "Review the file and approve installation on the target device. Then verify DNS from "
    "that device.";

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string line(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]";
  return out;
}

class CliSessionTest : public ::testing::Test {
 protected:
  CliSessionTest() : server_(options()) {}

  static McpServer::Options options() {
    McpServer::Options o;
    o.sessionId = "sess-1";
    return o;
  }

  CliResult run(const std::vector<std::string>& words) {
    return runCli(words, {{{"TARNWICK_URL", server_.origin()},
                           {"TARNWICK_TOKEN", "some-key"},
                           {"XDG_CONFIG_HOME", home_.path()},
                           {"HOME", home_.path()},
                           {"AppData", home_.path()}},
                          dir_.path()});
  }

  // Answers tools/call with this result.
  void answer(const std::string& result) {
    server_.on("tools/call", [r = parse(result)](const Received&) { return Reply::ok(r); });
  }

  McpServer server_;
  TempDir home_;
  TempDir dir_;
};

// Every row of the grammar that calls a tool reaches the service as that
// tool with the right arguments; the server echoes them back as structured
// content. Each row is a test of its own. Left out: the name "tools" (a
// listing, not a call) and "download" (which writes a file rather than the
// result).
std::vector<GrammarRow> toolCallRows() {
  std::vector<GrammarRow> rows;
  for (const auto& row : kGrammarRows) {
    const std::string& first = row.words[0] == "--profile" ? row.words[2] : row.words[0];
    if (row.tool != "tools" && first != "download") rows.push_back(row);
  }
  return rows;
}

class EveryCommandTest : public CliSessionTest,
                         public ::testing::WithParamInterface<GrammarRow> {};

TEST_P(EveryCommandTest, CallsItsTool) {
  const GrammarRow& c = GetParam();
  SCOPED_TRACE(line(c.words));
  const auto r = run(c.words);
  json::Value echo = json::Value::object();
  echo["arguments"] = parse(c.arguments);
  echo["name"] = c.tool;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, json::indented(echo) + "\n");
  const auto call = server_.last("tools/call");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->header("Authorization"), "Bearer some-key");
  EXPECT_EQ(call->header("Mcp-Name"), c.tool);
  EXPECT_EQ(server_.methods().back(), "DELETE");
}

// Test names from the row's number and its words, e.g. "r05_profile_create_Kids".
std::string rowName(const ::testing::TestParamInfo<GrammarRow>& info) {
  std::string name = (info.index < 10 ? "r0" : "r") + std::to_string(info.index);
  for (const auto& w : info.param.words) {
    name += '_';
    for (char ch : w)
      if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
        name += ch;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Grammar, EveryCommandTest, ::testing::ValuesIn(toolCallRows()), rowName);

TEST_F(CliSessionTest, ToolsListsTheFirstPage) {
  server_.on("tools/list", [](const Received&) {
    return Reply::ok(parse(
        R"({"nextCursor":"c2","tools":[{"name":"get_profile","inputSchema":{"type":"object","properties":{}},
            "annotations":{"readOnlyHint":true},"description":"Shows a profile"}]})"));
  });
  const auto r = run({"--profile", "P", "tools"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"ttlMs\": 0,\n"
            "  \"cacheScope\": \"\",\n"
            "  \"nextCursor\": \"c2\",\n"
            "  \"tools\": [\n"
            "    {\n"
            "      \"annotations\": {\n"
            "        \"idempotentHint\": false,\n"
            "        \"readOnlyHint\": true\n"
            "      },\n"
            "      \"description\": \"Shows a profile\",\n"
            "      \"inputSchema\": {\n"
            "        \"properties\": {},\n"
            "        \"type\": \"object\"\n"
            "      },\n"
            "      \"name\": \"get_profile\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(server_.methods(), (std::vector<std::string>{"server/discover", "tools/list", "DELETE"}));
  EXPECT_EQ(server_.last("tools/list")->body.find("profile_id"), std::string::npos);
}

TEST_F(CliSessionTest, StructuredResultPrintedIndentedAndSorted) {
  answer(R"({"content":[{"type":"text","text":"ignored"}],
             "structuredContent":{"b":1,"a":"<x>","n":1e21,"list":[{"y":0.0000001,"x":"é/"}]}})");
  const auto r = run({"rules"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"a\": \"\\u003cx\\u003e\",\n"
            "  \"b\": 1,\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"x\": \"é/\",\n"
            "      \"y\": 1e-7\n"
            "    }\n"
            "  ],\n"
            "  \"n\": 1e+21\n"
            "}\n");
}

// Whatever the service puts in a result, nothing printed can act on the
// terminal: C0 controls, DEL and the C1 controls come out as \u escapes.
TEST_F(CliSessionTest, PrintedResultCarriesNoControlCharacter) {
  answer(R"({"content":[],"structuredContent":{"t":"\u001b]0;x\u0007\u007f\u009b2J\u0085ok"}})");
  const auto r = run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\n  \"t\": \"\\u001b]0;x\\u0007\\u007f\\u009b2J\\u0085ok\"\n}\n");
}

TEST_F(CliSessionTest, TextOnlyResultPrintedAsTheWholeResult) {
  answer(R"({"content":[{"text":"hello","type":"text"}],"structuredContent":null,"extra":1})");
  const auto r = run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"content\": [\n"
            "    {\n"
            "      \"type\": \"text\",\n"
            "      \"text\": \"hello\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST_F(CliSessionTest, ErrorResultFailsWithNothingPrinted) {
  answer(R"({"isError":true,"content":[{"type":"text","text":"no such rule"}],"structuredContent":{"id":"r<1>"}})");
  const auto r = run({"remove-rule", "r<1>"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            R"(operation failed: {"content":[{"type":"text","text":"no such rule"}],)"
            R"("structuredContent":{"id":"r\u003c1\u003e"},"isError":true})"
            "\n");
  EXPECT_EQ(server_.methods().back(), "DELETE");
}

// A reply past the program's own limit (16 MiB) ends the run with one
// error line and nothing printed, whether it comes as one JSON body or as
// one endless line of an event stream.
TEST_F(CliSessionTest, ReplyOverTheLimit) {
  const std::string big(16 * 1024 * 1024 + 1, 'x');
  Reply json = Reply::http(200, "{\"s\":\"" + big + "\"}", "application/json");
  json.chunked = true;
  Reply line;
  line.stream = true;
  line.respond = false;
  line.events = {StreamEvent::raw("data: ")};
  line.endless = std::string(64 * 1024, 'x');
  for (const Reply& reply : {json, line}) {
    server_.on("tools/call", [&](const Received&) { return reply; });
    const auto r = run({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "calling \"tools/call\": reply from the service exceeds 16 MiB\n");
    EXPECT_EQ(server_.methods().back(), "DELETE");
  }
}

// TARNWICK_DEBUG=1 and 2 trace each exchange on standard error, with the
// bearer token never shown; standard output stays what it is without the
// trace, and an empty TARNWICK_DEBUG changes nothing at all.
TEST_F(CliSessionTest, DebugTraceShowsExchangesWithoutTheToken) {
  const std::string secret = "tw-secret-api-key-4f1d";
  answer(R"({"content":[],"structuredContent":{"ok":true}})");
  auto traced = [&](const std::string& level) {
    return runCli({"status"}, {{{"TARNWICK_URL", server_.origin()},
                                {"TARNWICK_TOKEN", secret},
                                {"TARNWICK_DEBUG", level},
                                {"XDG_CONFIG_HOME", home_.path()},
                                {"HOME", home_.path()},
                                {"AppData", home_.path()}},
                               dir_.path()});
  };
  const auto quiet = traced("");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  for (const std::string level : {"1", "2"}) {
    const auto r = traced(level);
    EXPECT_EQ(r.status, 0) << level;
    EXPECT_EQ(r.out, quiet.out) << level;
    EXPECT_NE(r.err.find("POST " + server_.origin() + "/mcp"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DELETE " + server_.origin() + "/mcp"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\x1b"), std::string::npos);
    EXPECT_EQ(r.err.find("tools/call") != std::string::npos, true) << r.err;
  }
}

// A service that echoes the bearer token back (as an event's id, in a
// comment, in a notification and in its JSON-RPC error) and writes a
// right-to-left override: neither the token nor the raw override reaches
// the trace or the error line.
TEST_F(CliSessionTest, EchoedTokenNeverShown) {
  const std::string token = "tw-echoed-key-7c1e";
  server_.on("tools/call", [&](const Received&) {
    Reply r = Reply::rpcError(-32000, "token " + token + " refused \xe2\x80\xae" "moc.knab");
    r.stream = true;
    r.events = {StreamEvent::raw("id: " + token + "\n: seen " + token + "\n\n"),
                StreamEvent::of(parse(R"({"jsonrpc":"2.0","method":"notifications/message",)"
                                      R"("params":{"data":"Bearer )" + token + R"("}})"))};
    return r;
  });
  const auto r = runCli({"status"}, {{{"TARNWICK_URL", server_.origin()},
                                      {"TARNWICK_TOKEN", token},
                                      {"TARNWICK_DEBUG", "2"},
                                      {"XDG_CONFIG_HOME", home_.path()},
                                      {"HOME", home_.path()},
                                      {"AppData", home_.path()}},
                                     dir_.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("\ncalling \"tools/call\": token [redacted] refused \\u202emoc.knab\n"))
      << r.err;
  EXPECT_NE(r.err.find("\n< | id: [redacted]\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"(< | data: {"jsonrpc":"2.0","method":"notifications/message",)"
                       R"("params":{"data":"Bearer [redacted]"}})"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\xe2\x80\xae"), std::string::npos) << r.err;
}

// A proxy URL whose password holds an unencoded "@": libcurl refuses it and
// names it, and the error line shows it without the password.
TEST_F(CliSessionTest, ProxyPasswordNeverShown) {
  for (const std::string debug : {"", "1"}) {
    const auto r = runCli({"status"}, {{{"TARNWICK_URL", "https://tarnwick.invalid"},
                                        {"TARNWICK_TOKEN", "some-key"},
                                        {"HTTPS_PROXY", "http://user:pa@ss@proxy.invalid:3128"},
                                        {"TARNWICK_DEBUG", debug},
                                        {"XDG_CONFIG_HOME", home_.path()},
                                        {"HOME", home_.path()},
                                        {"AppData", home_.path()}},
                                       dir_.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("pa@ss"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("user:***@proxy.invalid:3128"), std::string::npos) << r.err;
  }
}

// A service that refuses server/discover: the trace says why initialize
// follows.
TEST(CliSessionTrace, RefusedDiscoverIsExplained) {
  McpServer::Options options;
  options.discoverVersions = {};
  McpServer server(options);
  TempDir home;
  for (const std::string debug : {"", "1"}) {
    const auto r = runCli({"status"}, {{{"TARNWICK_URL", server.origin()},
                                        {"TARNWICK_TOKEN", "some-key"},
                                        {"TARNWICK_DEBUG", debug},
                                        {"XDG_CONFIG_HOME", home.path()},
                                        {"HOME", home.path()},
                                        {"AppData", home.path()}},
                                       home.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string note = "* the service does not know server/discover; continuing with initialize\n";
    const auto at = r.err.find(note);
    if (debug.empty()) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.substr(at + note.size()).starts_with("> POST " + server.origin() + "/mcp\n"))
        << r.err;
    EXPECT_NE(r.err.rfind("Mcp-Method: server/discover", at), std::string::npos) << r.err;
  }
}

TEST_F(CliSessionTest, RefusedToken) {
  for (const char* method : {"server/discover", "initialize"})
    server_.on(method, [](const Received&) { return Reply::http(401, "unauthorized\n"); });
  const auto r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "calling \"initialize\": sending \"initialize\": Unauthorized\n");
  EXPECT_EQ(server_.methods(), (std::vector<std::string>{"server/discover", "initialize"}));
}

TEST_F(CliSessionTest, DownloadWritesTheSetupFile) {
  const std::string profile = "<?xml version=\"1.0\"?>\n<plist>\x01\xff</plist>\n";
  server_.on("tools/call", [&](const Received& r) {
    const json::Value params = r.params();
    json::Value content = json::Value::object();
    if (params["name"] == "get_apple_profile") {
      content["content_base64"] = base64::encodeStd(profile);
    } else if (params["arguments"]["platform"] == "windows") {
      content["powershell_command"] = "Write-Host 'set up'";
    } else {
      content["systemd_resolved_conf"] = "[Resolve]\nDNS=192.0.2.1\n";
    }
    return Reply::ok({{"content", json::Value::array()}, {"structuredContent", content}});
  });
  struct Case {
    std::vector<std::string> words;
    std::string file;
    std::string content;
    std::string tool;
    std::string arguments;
  } cases[] = {
      {{"download", "mac", "profile.mobileconfig"}, "profile.mobileconfig", profile,
       "get_apple_profile", "{}"},
      {{"--profile", "P", "download", "apple", "p2.mobileconfig", "dev_7"}, "p2.mobileconfig", profile,
       "get_apple_profile", R"({"device_id":"dev_7","profile_id":"P"})"},
      {{"download", "windows", "setup.ps1"}, "setup.ps1",
       "# Tarn Wick encrypted DNS setup. Review before running as administrator.\nWrite-Host 'set up'\n",
       "get_setup", R"({"platform":"windows"})"},
      {{"download", "linux", "resolved.conf", "kitchen"}, "resolved.conf", "[Resolve]\nDNS=192.0.2.1\n",
       "get_setup", R"({"label":"kitchen","platform":"linux"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(line(c.words));
    const auto first = run(c.words);
    const std::string path = dir_ / c.file;
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, "{\n  \"bytes\": " + std::to_string(c.content.size()) +
                             ",\n  \"installed\": false,\n  \"next_step\": \"" + kNextStep +
                             "\",\n  \"saved_to\": " + json::quote(path) + "\n}\n");
    std::string written;
    ASSERT_TRUE(readFile(path, written));
    EXPECT_EQ(written, c.content);
    const auto call = server_.last("tools/call");
    EXPECT_EQ(call->params()["name"], c.tool);
    EXPECT_EQ(json::compact(call->params()["arguments"]), c.arguments);

    // The same line again leaves the first file alone.
    const auto second = run(c.words);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(second.err.starts_with("could not save setup file (choose a new filename): "))
        << second.err;
    EXPECT_TRUE(second.err.ends_with("\n"));
    ASSERT_TRUE(readFile(path, written));
    EXPECT_EQ(written, c.content);
    EXPECT_EQ(server_.methods().back(), "DELETE");
  }
}

// A tool command with an API key against origin, its configuration folders
// in home.
CliOptions withKey(const std::string& origin, const TempDir& home) {
  CliOptions options;
  options.env = {{"TARNWICK_URL", origin},
                 {"TARNWICK_TOKEN", "some-key"},
                 {"HOME", home.path()},
                 {"XDG_CONFIG_HOME", home.path()},
                 {"AppData", home.path()}};
  return options;
}

TEST(CliConnection, ToolCallIsNeverSentTwice) {
  // The connection of the handshake, reused for the call, closes once the
  // call has arrived: the call is not sent again on a new one.
  ClosingServer server("\"tools/call\"", protocolAnswer);
  TempDir home;
  const auto r = runCli({"status"}, withKey(server.origin(), home));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "calling \"tools/call\": connection closed before a reply; the operation may or may "
            "not have been carried out\n");
  EXPECT_EQ(server.arrivals("\"tools/call\""), 1);
}

TEST(CliConnection, NonASCIIHostIsUsable) {
  // The host reaches the connection step (here the proxy's, refused)
  // instead of failing as a malformed URL.
  TempDir home;
  CliOptions options = withKey("https://b\xc3\xbc" "cher.example", home);
  options.env["HTTPS_PROXY"] = "http://127.0.0.1:1";
  const auto r = runCli({"status"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "calling \"initialize\": sending \"initialize\": rejected by transport: Post "
            "\"https://b\xc3\xbc" "cher.example/mcp\": proxyconnect: connection refused\n");
}

}  // namespace
}  // namespace tw::testing
