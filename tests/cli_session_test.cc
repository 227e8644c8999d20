// Tool commands as a user meets them: the built program run against the
// test protocol server on 127.0.0.1, with TARNWICK_TOKEN as the bearer
// credential; exact standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <cctype>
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

json::jsonValue parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::jsonValue();
}

std::string line(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]";
  return out;
}

class CliSessionTest : public ::testing::Test {
 protected:
  CliSessionTest() : server_(options()) {}

  static mcpServer::serverOptions options() {
    mcpServer::serverOptions o;
    o.SessionID = "sess-1";
    return o;
  }

  cliResult run(const std::vector<std::string>& words) {
    return runCLI(words, {{{"TARNWICK_URL", server_.origin()},
                           {"TARNWICK_TOKEN", "some-key"},
                           {"XDG_CONFIG_HOME", home_.path()},
                           {"HOME", home_.path()},
                           {"AppData", home_.path()}},
                          dir_.path()});
  }

  // Answers tools/call with this result.
  void answer(const std::string& result) {
    server_.on("tools/call", [r = parse(result)](const receivedRequest&) { return reply::ok(r); });
  }

  mcpServer server_;
  tempDir home_;
  tempDir dir_;
};

// Every row of the grammar that calls a tool reaches the service as that
// tool with the right arguments; the server echoes them back as structured
// content. Each row is a test of its own. Left out: the name "tools" (a
// listing, not a call) and "download" (which writes a file rather than the
// result).
std::vector<grammarRow> toolCallRows() {
  std::vector<grammarRow> rows;
  for (const auto& row : kGrammarRows) {
    const std::string& first = row.Words[0] == "--profile" ? row.Words[2] : row.Words[0];
    if (row.Tool != "tools" && first != "download") rows.push_back(row);
  }
  return rows;
}

class EveryCommandTest : public CliSessionTest,
                         public ::testing::WithParamInterface<grammarRow> {};

TEST_P(EveryCommandTest, CallsItsTool) {
  const grammarRow& c = GetParam();
  SCOPED_TRACE(line(c.Words));
  const auto r = run(c.Words);
  json::jsonValue echo = json::jsonValue::object();
  echo["arguments"] = parse(c.Arguments);
  echo["name"] = c.Tool;
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out, json::indented(echo) + "\n");
  const auto call = server_.last("tools/call");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->header("Authorization"), "Bearer some-key");
  EXPECT_EQ(call->header("Mcp-Name"), c.Tool);
  EXPECT_EQ(server_.methods().back(), "DELETE");
}

// Test names from the row's number and its words, e.g. "r05_profile_create_Kids".
std::string rowName(const ::testing::TestParamInfo<grammarRow>& info) {
  std::string name = (info.index < 10 ? "r0" : "r") + std::to_string(info.index);
  for (const auto& w : info.param.Words) {
    name += '_';
    for (char ch : w)
      if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
        name += ch;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Grammar, EveryCommandTest, ::testing::ValuesIn(toolCallRows()), rowName);

TEST_F(CliSessionTest, ToolsListsTheFirstPage) {
  server_.on("tools/list", [](const receivedRequest&) {
    return reply::ok(parse(
        R"({"nextCursor":"c2","tools":[{"name":"get_profile","inputSchema":{"type":"object","properties":{}},
            "annotations":{"readOnlyHint":true},"description":"Shows a profile"}]})"));
  });
  const auto r = run({"--profile", "P", "tools"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out,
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
  EXPECT_EQ(server_.last("tools/list")->Body.find("profile_id"), std::string::npos);
}

TEST_F(CliSessionTest, StructuredResultPrintedIndentedAndSorted) {
  answer(R"({"content":[{"type":"text","text":"ignored"}],
             "structuredContent":{"b":1,"a":"<x>","n":1e21,"list":[{"y":0.0000001,"x":"é/"}]}})");
  const auto r = run({"rules"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out,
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
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out, "{\n  \"t\": \"\\u001b]0;x\\u0007\\u007f\\u009b2J\\u0085ok\"\n}\n");
}

TEST_F(CliSessionTest, TextOnlyResultPrintedAsTheWholeResult) {
  answer(R"({"content":[{"text":"hello","type":"text"}],"structuredContent":null,"extra":1})");
  const auto r = run({"status"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out,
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
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err,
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
  reply json = reply::http(200, "{\"s\":\"" + big + "\"}", "application/json");
  json.Chunked = true;
  reply line;
  line.Stream = true;
  line.Respond = false;
  line.Events = {streamEvent::raw("data: ")};
  line.Endless = std::string(64 * 1024, 'x');
  for (const reply& reply : {json, line}) {
    server_.on("tools/call", [&](const receivedRequest&) { return reply; });
    const auto r = run({"status"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "calling \"tools/call\": reply from the service exceeds 16 MiB\n");
    EXPECT_EQ(server_.methods().back(), "DELETE");
  }
}

// A reply of exactly the limit is read, whether its length is announced
// or it comes in chunks.
TEST_F(CliSessionTest, ReplyOfExactlyTheLimit) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    server_.on("tools/call", [&](const receivedRequest& request) {
      const std::string head = R"({"jsonrpc":"2.0","id":)" + json::compact(request.Message["id"]) +
                               R"(,"result":{"content":[],"structuredContent":{"s":")";
      const std::string tail = R"("}}})";
      reply r = reply::http(
          200, head + std::string((16u << 20) - head.size() - tail.size(), 'x') + tail,
          "application/json");
      r.Chunked = chunked;
      return r;
    });
    const auto r = run({"status"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(r.Out.starts_with("{\n  \"s\": \"xxx")) << r.Out.substr(0, 100);
    EXPECT_GT(r.Out.size(), (16u << 20) - 128);
  }
}

// TARNWICK_DEBUG=1 and 2 trace each exchange on standard error, with the
// bearer token never shown; standard output stays what it is without the
// trace, and an empty TARNWICK_DEBUG changes nothing at all.
TEST_F(CliSessionTest, DebugTraceShowsExchangesWithoutTheToken) {
  const std::string secret = "tw-secret-api-key-4f1d";
  answer(R"({"content":[],"structuredContent":{"ok":true}})");
  auto traced = [&](const std::string& level) {
    return runCLI({"status"}, {{{"TARNWICK_URL", server_.origin()},
                                {"TARNWICK_TOKEN", secret},
                                {"TARNWICK_DEBUG", level},
                                {"XDG_CONFIG_HOME", home_.path()},
                                {"HOME", home_.path()},
                                {"AppData", home_.path()}},
                               dir_.path()});
  };
  const auto quiet = traced("");
  EXPECT_EQ(quiet.Status, 0);
  EXPECT_EQ(quiet.Err, "");
  for (const std::string level : {"1", "2"}) {
    const auto r = traced(level);
    EXPECT_EQ(r.Status, 0) << level;
    EXPECT_EQ(r.Out, quiet.Out) << level;
    EXPECT_NE(r.Err.find("POST " + server_.origin() + "/mcp"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("DELETE " + server_.origin() + "/mcp"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find(secret), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find("\x1b"), std::string::npos);
    EXPECT_EQ(r.Err.find("tools/call") != std::string::npos, true) << r.Err;
  }
}

// A service that echoes the bearer token back (as an event's id, in a
// comment, in a notification and in its JSON-RPC error) and writes a
// right-to-left override: neither the token nor the raw override reaches
// the trace or the error line.
TEST_F(CliSessionTest, EchoedTokenNeverShown) {
  const std::string token = "tw-echoed-key-7c1e";
  server_.on("tools/call", [&](const receivedRequest&) {
    reply r = reply::rpcError(-32000, "token " + token + " refused \xe2\x80\xae" "moc.knab");
    r.Stream = true;
    r.Events = {streamEvent::raw("id: " + token + "\n: seen " + token + "\n\n"),
                streamEvent::of(parse(R"({"jsonrpc":"2.0","method":"notifications/message",)"
                                      R"("params":{"data":"Bearer )" + token + R"("}})"))};
    return r;
  });
  const auto r = runCLI({"status"}, {{{"TARNWICK_URL", server_.origin()},
                                      {"TARNWICK_TOKEN", token},
                                      {"TARNWICK_DEBUG", "2"},
                                      {"XDG_CONFIG_HOME", home_.path()},
                                      {"HOME", home_.path()},
                                      {"AppData", home_.path()}},
                                     dir_.path()});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(r.Err.ends_with("\ncalling \"tools/call\": token [redacted] refused \\u202emoc.knab\n"))
      << r.Err;
  EXPECT_NE(r.Err.find("\n< | id: [redacted]\n"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find(R"(< | data: {"jsonrpc":"2.0","method":"notifications/message",)"
                       R"("params":{"data":"Bearer [redacted]"}})"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(r.Err.find(token), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("\xe2\x80\xae"), std::string::npos) << r.Err;
}

// Proxy values that libcurl refuses and quotes in its message: an
// unencoded "@" in the password, a value longer than libcurl's error
// buffer, a token as the user. The error line and the trace show the value
// masked, and nothing of what is hidden in any letter case. ALL_PROXY is
// not read at all.
TEST_F(CliSessionTest, ProxyPasswordNeverShown) {
  const std::string longValue =
      "http://u:" + std::string(200, 'a') + "/" + std::string(30, 'b') + "@proxy:3128";
  const std::string refused =
      "calling \"initialize\": sending \"initialize\": rejected by transport: Post "
      "\"https://tarnwick.invalid/mcp\": proxyconnect: ";
  struct testCase {
    std::map<std::string, std::string> Env;
    std::string Hidden, Reason;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://user:pa@ss@proxy.invalid:3128"}}, "pa@ss",
       "unsupported proxy syntax in 'http://***@proxy.invalid:3128'"},
      {{{"HTTPS_PROXY", "http://user:S3cr@t-PW@127.0.0.1:3128"}}, "s3cr@t-pw",
       "unsupported proxy syntax in 'http://***@127.0.0.1:3128'"},
      {{{"https_proxy", longValue}}, "aaaa", "unsupported proxy syntax in 'http://***@proxy:3128'"},
      {{{"HTTPS_PROXY", "http://TOKEN_9f8e7d@x@proxy.invalid"}}, "token_9f8e7d",
       "unsupported proxy syntax in 'http://***@proxy.invalid'"},
      {{{"HTTPS_PROXY", "http://127.0.0.1:1"}, {"ALL_PROXY", "http://u:S3cretPW@127.0.0.1:2"}},
       "s3cretpw", "connection refused"},
  };
  for (const auto& c : cases) {
    for (const std::string debug : {"", "1"}) {
      cliOptions options;
      options.Env = {{"TARNWICK_URL", "https://tarnwick.invalid"},
                     {"TARNWICK_TOKEN", "some-key"},
                     {"TARNWICK_DEBUG", debug},
                     {"XDG_CONFIG_HOME", home_.path()},
                     {"HOME", home_.path()},
                     {"AppData", home_.path()}};
      options.Env.insert(c.Env.begin(), c.Env.end());
      options.Cwd = dir_.path();
      const auto r = runCLI({"status"}, options);
      SCOPED_TRACE(c.Env.begin()->second + " TARNWICK_DEBUG=" + debug);
      EXPECT_EQ(r.Status, 1);
      EXPECT_EQ(r.Out, "");
      std::string lowered = r.Err;
      for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(lowered.find(c.Hidden), std::string::npos) << r.Err;
      if (debug.empty()) {
        EXPECT_EQ(r.Err, refused + c.Reason + "\n");
      } else {
        EXPECT_TRUE(r.Err.ends_with("\n" + refused + c.Reason + "\n")) << r.Err;
        EXPECT_NE(r.Err.find("\n< error: Post \"https://tarnwick.invalid/mcp\": proxyconnect: " +
                             c.Reason + ", "),
                  std::string::npos)
            << r.Err;
      }
    }
  }
}

// A service that refuses server/discover: the trace says why initialize
// follows.
TEST(CliSessionTrace, RefusedDiscoverIsExplained) {
  mcpServer::serverOptions options;
  options.DiscoverVersions = {};
  mcpServer server(options);
  tempDir home;
  for (const std::string debug : {"", "1"}) {
    const auto r = runCLI({"status"}, {{{"TARNWICK_URL", server.origin()},
                                        {"TARNWICK_TOKEN", "some-key"},
                                        {"TARNWICK_DEBUG", debug},
                                        {"XDG_CONFIG_HOME", home.path()},
                                        {"HOME", home.path()},
                                        {"AppData", home.path()}},
                                       home.path()});
    EXPECT_EQ(r.Status, 0) << r.Err;
    const std::string note = "* the service does not know server/discover; continuing with initialize\n";
    const auto at = r.Err.find(note);
    if (debug.empty()) {
      EXPECT_EQ(r.Err, "");
      continue;
    }
    ASSERT_NE(at, std::string::npos) << r.Err;
    EXPECT_TRUE(r.Err.substr(at + note.size()).starts_with("> POST " + server.origin() + "/mcp\n"))
        << r.Err;
    EXPECT_NE(r.Err.rfind("Mcp-Method: server/discover", at), std::string::npos) << r.Err;
  }
}

TEST_F(CliSessionTest, RefusedToken) {
  for (const char* method : {"server/discover", "initialize"})
    server_.on(method, [](const receivedRequest&) { return reply::http(401, "unauthorized\n"); });
  const auto r = run({"status"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "calling \"initialize\": sending \"initialize\": Unauthorized\n");
  EXPECT_EQ(server_.methods(), (std::vector<std::string>{"server/discover", "initialize"}));
}

TEST_F(CliSessionTest, DownloadWritesTheSetupFile) {
  const std::string profile = "<?xml version=\"1.0\"?>\n<plist>\x01\xff</plist>\n";
  server_.on("tools/call", [&](const receivedRequest& r) {
    const json::jsonValue params = r.params();
    json::jsonValue content = json::jsonValue::object();
    if (params["name"] == "get_apple_profile") {
      content["content_base64"] = base64::encodeStd(profile);
    } else if (params["arguments"]["platform"] == "windows") {
      content["powershell_command"] = "Write-Host 'set up'";
    } else {
      content["systemd_resolved_conf"] = "[Resolve]\nDNS=192.0.2.1\n";
    }
    return reply::ok({{"content", json::jsonValue::array()}, {"structuredContent", content}});
  });
  struct testCase {
    std::vector<std::string> Words;
    std::string File;
    std::string Content;
    std::string Tool;
    std::string Arguments;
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
    SCOPED_TRACE(line(c.Words));
    const auto first = run(c.Words);
    const std::string path = dir_ / c.File;
    EXPECT_EQ(first.Status, 0);
    EXPECT_EQ(first.Err, "");
    EXPECT_EQ(first.Out, "{\n  \"bytes\": " + std::to_string(c.Content.size()) +
                             ",\n  \"installed\": false,\n  \"next_step\": \"" + kNextStep +
                             "\",\n  \"saved_to\": " + json::quote(path) + "\n}\n");
    std::string written;
    ASSERT_TRUE(readFile(path, written));
    EXPECT_EQ(written, c.Content);
    const auto call = server_.last("tools/call");
    EXPECT_EQ(call->params()["name"], c.Tool);
    EXPECT_EQ(json::compact(call->params()["arguments"]), c.Arguments);

    // The same line again leaves the first file alone.
    const auto second = run(c.Words);
    EXPECT_EQ(second.Status, 1);
    EXPECT_EQ(second.Out, "");
    EXPECT_TRUE(second.Err.starts_with("could not save setup file (choose a new filename): "))
        << second.Err;
    EXPECT_TRUE(second.Err.ends_with("\n"));
    ASSERT_TRUE(readFile(path, written));
    EXPECT_EQ(written, c.Content);
    EXPECT_EQ(server_.methods().back(), "DELETE");
  }
}

// A tool command with an API key against origin, its configuration folders
// in home.
cliOptions withKey(const std::string& origin, const tempDir& home) {
  cliOptions options;
  options.Env = {{"TARNWICK_URL", origin},
                 {"TARNWICK_TOKEN", "some-key"},
                 {"HOME", home.path()},
                 {"XDG_CONFIG_HOME", home.path()},
                 {"AppData", home.path()}};
  return options;
}

TEST(CliConnection, ToolCallIsNeverSentTwice) {
  // The connection of the handshake, reused for the call, closes once the
  // call has arrived: the call is not sent again on a new one.
  closingServer server("\"tools/call\"", protocolAnswer);
  tempDir home;
  const auto r = runCLI({"status"}, withKey(server.origin(), home));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err,
            "calling \"tools/call\": connection closed before a reply; the operation may or may "
            "not have been carried out\n");
  EXPECT_EQ(server.arrivals("\"tools/call\""), 1);
}

TEST(CliConnection, NonASCIIHostIsUsable) {
  // The host reaches the connection step (here the proxy's, refused)
  // instead of failing as a malformed URL.
  tempDir home;
  cliOptions options = withKey("https://b\xc3\xbc" "cher.example", home);
  options.Env["HTTPS_PROXY"] = "http://127.0.0.1:1";
  const auto r = runCLI({"status"}, options);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err,
            "calling \"initialize\": sending \"initialize\": rejected by transport: Post "
            "\"https://b\xc3\xbc" "cher.example/mcp\": proxyconnect: connection refused\n");
}

}  // namespace
}  // namespace tw::testing
