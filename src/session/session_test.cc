// The session's operations: the tool call and the listing as sent, the
// service's input requests, and the value printed. How a reply is read is
// the protocol client's (protocol_client_test.cc), the handshake's and the
// bounds' in session_handshake_test.cc and session_limits_test.cc.
#include "session/session.h"

#include <gtest/gtest.h>

#include <atomic>

#include "json/json_member.h"
#include "support/session_fixture.h"

namespace tw::session {
namespace {

// A result the session cannot print fails the call, and the session is
// still closed. (The protocol client's failures, which the session passes
// on as they are, are in protocol_client_test.cc.)
TEST_F(SessionTest, UnrecognizedContentFailsTheCall) {
  mcpServer server(options("s1"), scripted);
  server.on("tools/call", [](const receivedRequest&) {
    // contentBlock knows no type "foo" and fails the whole result, even though the reply itself is
    // a well-formed success. The caller's prefix naming the method then goes before its message.
    return reply::ok(parse(R"({"content":[{"type":"foo"}]})"));
  });
  const auto output = runOnce(server);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), R"(calling "tools/call": unrecognized content type "foo")");
  // The DELETE is already there because runOnce owns the session and destroys it on return, on the
  // failure path as well.
  EXPECT_EQ(server.methods(), (methods{"server/discover", "tools/call", "DELETE"}));
  EXPECT_EQ(server.last("DELETE")->header("Mcp-Session-Id"), "s1");
}

// Three rounds of one call. Each repeat carries the same name and arguments, plus the answers and
// the state that belong to the latest reply alone.
TEST_F(SessionTest, InputRequestsAreAnsweredAndTheCallSentAgain) {
  mcpServer server({}, scripted);
  std::atomic<int> calls{0};
  server.on("tools/call", [&](const receivedRequest&) {
    // Incremented before the switch, so the first call received is case 1 and the third or any
    // later one gets the final result.
    switch (++calls) {
      case 1:
        return reply::ok(parse(R"({"resultType":"input_required","requestState":"st-1","inputRequests":{
            "p":{"method":"ping"},"r":{"method":"roots/list"},"e":{"method":"elicitation/create","params":{}}}})"));
      // No resultType and no requestState here: the input requests alone make the client answer,
      // and the call after this one has no state to return.
      case 2:
        return reply::ok(parse(R"({"inputRequests":{"s":{"method":"sampling/createMessage","params":{}}}})"));
      default:
        return reply::ok(parse(R"({"content":[],"structuredContent":{"ok":1}})"));
    }
  });
  const auto output = runOnce(server, "get_profile", parse(R"({"profile_id":"P"})"));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(json::compact(output->Value), R"({"ok":1})");

  std::vector<json::jsonValue> sent;
  // The handshake and the close are in the received list too, so only the tool calls are kept, in
  // the order they came.
  for (const auto& r : server.received())
    if (r.method() == "tools/call") sent.push_back(r.params());
  ASSERT_EQ(sent.size(), 3u);
  const std::string call = std::string(R"("name":"get_profile","arguments":{"profile_id":"P"})");
  const std::string meta = std::string(R"("_meta":)") + kMeta;
  EXPECT_EQ(json::compact(sent[0]), "{" + call + "," + meta + "}");
  // Answers go under the keys of their requests, sorted: p, r, e were asked and e, p, r are sent.
  // A ping gets an empty object, roots/list an empty list, and elicitation a method-not-found
  // error in its own entry, which doesn't stop the call from being repeated.
  EXPECT_EQ(json::compact(sent[1]),
            "{" + call +
                R"(,"inputResponses":{"e":{"error":{"code":-32601,"message":"method not found"}},)"
                R"("p":{},"r":{"roots":[]}},"requestState":"st-1",)" + meta + "}");
  // Only "s" is answered: e, p and r from the round before are not sent again, and "st-1" is gone
  // because the second reply gave no state.
  EXPECT_EQ(json::compact(sent[2]),
            "{" + call +
                R"(,"inputResponses":{"s":{"error":{"code":-32601,"message":"method not found"}}},)" +
                meta + "}");
}

// A service that never finishes is given up on. Rounds with something to answer and rounds with
// nothing to answer have separate bounds, 10 and 3.
TEST_F(SessionTest, InputRequestLimits) {
  struct testCase {
    const char* Name;
    const char* Result;
    // Tool calls the server receives in all, the first included: a bound of 3 means three calls,
    // not one call and three repeats.
    int Calls;
    std::string Error;
  } cases[] = {
      {"always asking", R"({"inputRequests":{"p":{"method":"ping"}},"requestState":"s"})", 10,
       "multi-round-trip: exceeded maximum retries (10)"},
      {"load shedding", R"({"inputRequests":{},"requestState":"s"})", 3,
       "multi-round-trip: exceeded maximum load-shedding retries (3)"},
      {"input required, no input requests", R"({"resultType":"input_required","requestState":"s"})",
       3, "multi-round-trip: exceeded maximum load-shedding retries (3)"},
  };
  for (const auto& c : cases) {
    mcpServer server(options("s1"), scripted);
    std::atomic<int> calls{0};
    server.on("tools/call", [&](const receivedRequest&) {
      ++calls;
      // The same reply every time, so nothing but the client's own bound can end the exchange.
      return reply::ok(parse(c.Result));
    });
    const auto output = runOnce(server);
    ASSERT_FALSE(output) << c.Name;
    EXPECT_EQ(output.error().message(), c.Error) << c.Name;
    EXPECT_EQ(calls, c.Calls) << c.Name;
    EXPECT_EQ(server.methods().back(), "DELETE") << c.Name;
  }
}

// A result that asks for input without input requests sheds load: the
// call goes again with its state, and only the final result is printed.
TEST_F(SessionTest, InputRequiredWithoutInputRequestsIsSentAgain) {
  mcpServer server({}, scripted);
  std::atomic<int> calls{0};
  server.on("tools/call", [&](const receivedRequest&) {
    if (++calls == 1) return reply::ok(parse(R"({"resultType":"input_required","requestState":"st-1"})"));
    return reply::ok(parse(R"({"content":[],"structuredContent":{"ok":1}})"));
  });
  const auto output = runOnce(server);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(json::compact(output->Value), R"({"ok":1})");
  ASSERT_EQ(calls, 2);
  // Held by value in a named variable, since memberOf returns a pointer into it that is read
  // below.
  const json::jsonValue sent = server.last("tools/call")->params();
  const json::jsonValue* state = json::memberOf(sent, "requestState");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, "st-1");
}

// With no versions to discover, the handshake is left with the initialize version, 2025-11-25 by
// default. There inputRequests is ordinary result data: it is printed, not answered, and the
// missing content is filled in as an empty array.
TEST_F(SessionTest, InputRequestsAtOlderRevisionsAreAResult) {
  mcpServer server(options("", {}), scripted);
  server.on("tools/call", [](const receivedRequest&) {
    return reply::ok(parse(R"({"inputRequests":{"p":{"method":"ping"}}})"));
  });
  const auto output = runOnce(server);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(json::compact(output->Value), R"({"content":[],"inputRequests":{"p":{"method":"ping"}}})");
}

TEST_F(SessionTest, ListingSendsOnlyTheFirstPage) {
  for (const bool newest : {true, false}) {
    mcpServer server(options("", newest ? kNewest : std::vector<std::string>{}), scripted);
    server.on("tools/list", [](const receivedRequest&) {
      // Covers three rules of the listing's shape at once: a null tool is dropped, a tool without
      // inputSchema gets a null one, and the absent ttlMs and cacheScope are written as 0 and an
      // empty string.
      return reply::ok(parse(R"({"nextCursor":"page-2","tools":[{"name":"a"},null]})"));
    });
    const auto output = runOnce(server, "tools", parse(R"({"profile_id":"P"})"));
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_FALSE(output->Structured);
    EXPECT_EQ(json::compact(output->Value),
              R"({"ttlMs":0,"cacheScope":"","nextCursor":"page-2","tools":[{"inputSchema":null,"name":"a"}]})");
    const auto lists = server.last("tools/list");
    ASSERT_TRUE(lists);
    int count = 0;
    // The cursor is passed on in the output but not followed, so one request is expected despite
    // "page-2".
    for (const auto& m : server.methods()) count += m == "tools/list";
    EXPECT_EQ(count, 1);
    // The arguments given to runOnce must not leak into the listing request.
    EXPECT_EQ(lists->Body.find("profile_id"), std::string::npos);
    // The newest revision puts "_meta" in params and names the method in a header; with nothing to
    // say, an older one leaves params out altogether.
    if (newest) {
      EXPECT_EQ(json::compact(lists->params()), std::string(R"({"_meta":)") + kMeta + "}");
      EXPECT_EQ(lists->header("Mcp-Method"), "tools/list");
      EXPECT_EQ(lists->header("Mcp-Name"), std::nullopt);
    } else {
      EXPECT_FALSE(lists->Message.contains("params"));
    }
  }
}

TEST_F(SessionTest, ArgumentsAsSent) {
  struct testCase {
    // An optional, to tell no arguments at all (sent as null) from an empty object (sent as {}).
    std::optional<json::jsonValue> Arguments;
    const char* Sent;
  } cases[] = {
      {std::nullopt, R"("arguments":null)"},
      {json::jsonValue::object(), R"("arguments":{})"},
      {parse(R"({"b":1,"a":{"d":[{"f":1,"e":2}],"c":"<&>"}})"), R"("arguments":{"a":{"c":"\u003c\u0026\u003e","d":[{"e":2,"f":1}]},"b":1})"},
  };
  for (const auto& c : cases) {
    mcpServer server({}, scripted);
    ASSERT_TRUE(runOnce(server, "t", c.Arguments));
    const auto call = server.last("tools/call");
    EXPECT_NE(call->Body.find(c.Sent), std::string::npos) << call->Body;
  }
}

// Structured content is printed alone when it is there and not null, otherwise the whole shaped
// result. isError is looked at before either, so an error's structured content, code 7 here, ends
// up in the message instead of being printed.
TEST_F(SessionTest, ResultsChosenForPrinting) {
  struct testCase {
    const char* Name;
    const char* Result;
    std::string Printed;  // compact, or the error
    bool Structured;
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
    mcpServer server({}, scripted);
    server.on("tools/call", [&](const receivedRequest&) { return reply::ok(parse(c.Result)); });
    const auto output = runOnce(server);
    // Value and error share one string, so a case that succeeds where it should fail, or the
    // reverse, shows up as a plain mismatch.
    const std::string printed = output ? json::compact(output->Value) : output.error().message();
    EXPECT_EQ(printed, c.Printed) << c.Name;
    if (output) {
      EXPECT_EQ(output->Structured, c.Structured) << c.Name;
    }
  }
}

}  // namespace
}  // namespace tw::session
