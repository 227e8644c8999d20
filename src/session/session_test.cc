// The session's operations: the tool call and the listing as sent, the
// service's input requests, and the value printed. How a reply is read is
// the protocol client's (protocol_client_test.cc), the handshake's and the
// bounds' in session_handshake_test.cc and session_limits_test.cc.
#include "session/session.h"

#include <gtest/gtest.h>

#include <atomic>

#include "session/session_test_support.h"

namespace tw::session {
namespace {

// A result the session cannot print fails the call, and the session is
// still closed. (The protocol client's failures, which the session passes
// on as they are, are in protocol_client_test.cc.)
TEST_F(SessionTest, UnrecognizedContentFailsTheCall) {
  McpServer server(options("s1"));
  server.on("tools/call", [](const Received&) {
    return Reply::ok(parse(R"({"content":[{"type":"foo"}]})"));
  });
  const auto output = runOnce(server);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), R"(calling "tools/call": unrecognized content type "foo")");
  EXPECT_EQ(server.methods(), (Methods{"server/discover", "tools/call", "DELETE"}));
  EXPECT_EQ(server.last("DELETE")->header("Mcp-Session-Id"), "s1");
}

TEST_F(SessionTest, InputRequestsAreAnsweredAndTheCallSentAgain) {
  McpServer server;
  std::atomic<int> calls{0};
  server.on("tools/call", [&](const Received&) {
    switch (++calls) {
      case 1:
        return Reply::ok(parse(R"({"resultType":"input_required","requestState":"st-1","inputRequests":{
            "p":{"method":"ping"},"r":{"method":"roots/list"},"e":{"method":"elicitation/create","params":{}}}})"));
      case 2:
        return Reply::ok(parse(R"({"inputRequests":{"s":{"method":"sampling/createMessage","params":{}}}})"));
      default:
        return Reply::ok(parse(R"({"content":[],"structuredContent":{"ok":1}})"));
    }
  });
  const auto output = runOnce(server, "get_profile", parse(R"({"profile_id":"P"})"));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(json::compact(output->value), R"({"ok":1})");

  std::vector<json::Value> sent;
  for (const auto& r : server.received())
    if (r.method() == "tools/call") sent.push_back(r.params());
  ASSERT_EQ(sent.size(), 3u);
  const std::string call = std::string(R"("name":"get_profile","arguments":{"profile_id":"P"})");
  const std::string meta = std::string(R"("_meta":)") + kMeta;
  EXPECT_EQ(json::compact(sent[0]), "{" + call + "," + meta + "}");
  EXPECT_EQ(json::compact(sent[1]),
            "{" + call +
                R"(,"inputResponses":{"e":{"error":{"code":-32601,"message":"method not found"}},)"
                R"("p":{},"r":{"roots":[]}},"requestState":"st-1",)" + meta + "}");
  EXPECT_EQ(json::compact(sent[2]),
            "{" + call +
                R"(,"inputResponses":{"s":{"error":{"code":-32601,"message":"method not found"}}},)" +
                meta + "}");
}

TEST_F(SessionTest, InputRequestLimits) {
  struct Case {
    const char* name;
    const char* result;
    int calls;
    std::string error;
  } cases[] = {
      {"always asking", R"({"inputRequests":{"p":{"method":"ping"}},"requestState":"s"})", 10,
       "multi-round-trip: exceeded maximum retries (10)"},
      {"load shedding", R"({"inputRequests":{},"requestState":"s"})", 3,
       "multi-round-trip: exceeded maximum load-shedding retries (3)"},
  };
  for (const auto& c : cases) {
    McpServer server(options("s1"));
    std::atomic<int> calls{0};
    server.on("tools/call", [&](const Received&) {
      ++calls;
      return Reply::ok(parse(c.result));
    });
    const auto output = runOnce(server);
    ASSERT_FALSE(output) << c.name;
    EXPECT_EQ(output.error().message(), c.error) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(server.methods().back(), "DELETE") << c.name;
  }
}

TEST_F(SessionTest, InputRequestsAtOlderRevisionsAreAResult) {
  McpServer server(options("", {}));
  server.on("tools/call", [](const Received&) {
    return Reply::ok(parse(R"({"inputRequests":{"p":{"method":"ping"}}})"));
  });
  const auto output = runOnce(server);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(json::compact(output->value), R"({"content":[],"inputRequests":{"p":{"method":"ping"}}})");
}

TEST_F(SessionTest, ListingSendsOnlyTheFirstPage) {
  for (const bool newest : {true, false}) {
    McpServer server(options("", newest ? kNewest : std::vector<std::string>{}));
    server.on("tools/list", [](const Received&) {
      return Reply::ok(parse(R"({"nextCursor":"page-2","tools":[{"name":"a"},null]})"));
    });
    const auto output = runOnce(server, "tools", parse(R"({"profile_id":"P"})"));
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_FALSE(output->structured);
    EXPECT_EQ(json::compact(output->value),
              R"({"ttlMs":0,"cacheScope":"","nextCursor":"page-2","tools":[{"inputSchema":null,"name":"a"}]})");
    const auto lists = server.last("tools/list");
    ASSERT_TRUE(lists);
    int count = 0;
    for (const auto& m : server.methods()) count += m == "tools/list";
    EXPECT_EQ(count, 1);
    EXPECT_EQ(lists->body.find("profile_id"), std::string::npos);
    if (newest) {
      EXPECT_EQ(json::compact(lists->params()), std::string(R"({"_meta":)") + kMeta + "}");
      EXPECT_EQ(lists->header("Mcp-Method"), "tools/list");
      EXPECT_EQ(lists->header("Mcp-Name"), std::nullopt);
    } else {
      EXPECT_FALSE(lists->message.contains("params"));
    }
  }
}

TEST_F(SessionTest, ArgumentsAsSent) {
  struct Case {
    std::optional<json::Value> arguments;
    const char* sent;
  } cases[] = {
      {std::nullopt, R"("arguments":null)"},
      {json::Value::object(), R"("arguments":{})"},
      {parse(R"({"b":1,"a":{"d":[{"f":1,"e":2}],"c":"<&>"}})"), R"("arguments":{"a":{"c":"\u003c\u0026\u003e","d":[{"e":2,"f":1}]},"b":1})"},
  };
  for (const auto& c : cases) {
    McpServer server;
    ASSERT_TRUE(runOnce(server, "t", c.arguments));
    const auto call = server.last("tools/call");
    EXPECT_NE(call->body.find(c.sent), std::string::npos) << call->body;
  }
}

TEST_F(SessionTest, ResultsChosenForPrinting) {
  struct Case {
    const char* name;
    const char* result;
    std::string printed;  // compact, or the error
    bool structured;
  } cases[] = {
      {"structured content wins", R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"ok":true}})",
       R"({"ok":true})", true},
      {"text only", R"({"content":[{"type":"text","text":"hello"}]})",
       R"({"content":[{"type":"text","text":"hello"}]})", false},
      {"null structured content", R"({"content":[],"structuredContent":null})", R"({"content":[]})", false},
      {"error result", R"({"isError":true,"content":[{"type":"text","text":"a<b"}],"structuredContent":{"code":7}})",
       R"(operation failed: {"content":[{"type":"text","text":"a\u003cb"}],"structuredContent":{"code":7},"isError":true})",
       false},
  };
  for (const auto& c : cases) {
    McpServer server;
    server.on("tools/call", [&](const Received&) { return Reply::ok(parse(c.result)); });
    const auto output = runOnce(server);
    const std::string printed = output ? json::compact(output->value) : output.error().message();
    EXPECT_EQ(printed, c.printed) << c.name;
    if (output) {
      EXPECT_EQ(output->structured, c.structured) << c.name;
    }
  }
}

}  // namespace
}  // namespace tw::session
