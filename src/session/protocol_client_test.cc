// The protocol client against the test server, through the bearer
// transport: how a reply is read (a JSON body or an event stream, the
// content types, the session identifier, refusals and JSON-RPC errors, the
// size limits), the service's requests inside a stream, the Mcp-Name
// header, and a tool call that is never sent twice.
#include "session/protocol_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "os/env.h"
#include "session/session_test_support.h"
#include "support/closing_server.h"

namespace tw::session {
namespace {

using namespace std::chrono_literals;

json::Value toolCall(const std::string& name) {
  json::Value params = json::Value::object();
  params["name"] = name;
  params["arguments"] = json::Value::object();
  return params;
}

class ProtocolClientTest : public ::testing::Test {
 protected:
  // A client of origin's endpoint that sends "key-1" as the bearer
  // credential, with the session's bound from limits as its deadline.
  std::unique_ptr<ProtocolClient> connect(const std::string& origin) {
    return std::make_unique<ProtocolClient>(bearer, origin + "/mcp",
                                            http::Clock::now() + limits.session, limits);
  }

  // What a session does around one tool call: server/discover (whose reply
  // gives the session its identifier when the server has one), revision
  // 2026-07-28 from then on, "tools/call" with params, and the closing
  // DELETE (when there is an identifier the service has not reported
  // unknown). Returns the outcome of the tool call.
  CallResult<json::Value> callTool(const std::string& origin,
                                   const json::Value& params = toolCall("add_rule")) {
    auto client = connect(origin);
    const auto discovered = client->call("server/discover", nullptr);
    EXPECT_TRUE(discovered) << discovered.error().error.message();
    client->setRevision(std::string(kLatestRevision));
    auto result = client->call("tools/call", params);
    client->close(limits.close);
    return result;
  }

  // One reply to "tools/call" and what the call comes to: error, or
  // success when it is empty; and whether the session is still closed with
  // a DELETE.
  struct ReplyCase {
    const char* name;
    Reply reply;
    std::string error;
    bool deleted = true;
  };

  // Runs callTool against a server of session "s1" that replies to
  // "tools/call" with c.reply.
  void expectOutcome(const ReplyCase& c) {
    McpServer server(options("s1"));
    server.on("tools/call", [&](const Received&) { return c.reply; });
    const auto outcome = callTool(server.origin());
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << c.name << ": " << outcome.error().error.message();
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().error.message(), c.error) << c.name;
    }
    Methods expected{"server/discover", "tools/call"};
    if (c.deleted) expected.push_back("DELETE");
    EXPECT_EQ(server.methods(), expected) << c.name;
    if (c.deleted) {
      EXPECT_EQ(server.last("DELETE")->header("Mcp-Session-Id"), "s1") << c.name;
    }
  }

  MapEnvironment env;
  Limits limits;
  http::CurlClient http{env, http::ClientOptions{limits.http, nullptr}};
  ClientTransport transport{http};
  bearerTransport bearer{"key-1", transport};
};

TEST_F(ProtocolClientTest, RefusalsFail) {
  Reply redirect = Reply::http(302);
  redirect.headers = {{"Location", "/elsewhere"}};
  Reply rpcBody = Reply::http(400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"bad arguments"}})",
                              "application/json");
  const ReplyCase cases[] = {
      {"503", Reply::http(503), R"(calling "tools/call": rejected by transport: sending "tools/call": Service Unavailable)"},
      {"429", Reply::http(429), R"(calling "tools/call": rejected by transport: sending "tools/call": Too Many Requests)"},
      {"500", Reply::http(500, "oops"), R"(calling "tools/call": rejected by transport: sending "tools/call": Internal Server Error)"},
      {"502", Reply::http(502), R"(calling "tools/call": rejected by transport: sending "tools/call": Bad Gateway)"},
      {"504", Reply::http(504), R"(calling "tools/call": rejected by transport: sending "tools/call": Gateway Timeout)"},
      {"error status with a JSON-RPC error", rpcBody,
       R"(calling "tools/call": sending "tools/call": bad arguments: rejected by transport: Bad Request)"},
      {"401 plain", Reply::http(401, "nope"), R"(calling "tools/call": sending "tools/call": Unauthorized)"},
      {"404 after a session identifier", Reply::http(404),
       R"(calling "tools/call": sending "tools/call": failed to connect (session ID: s1): session not found)", false},
      {"redirect not followed", redirect, R"(calling "tools/call": sending "tools/call": Found)"},
  };
  for (const auto& c : cases) expectOutcome(c);
}

// A reply whose result nests deeper than the reader allows.
Reply tooDeep() {
  json::Value v = json::Value::array();
  for (int i = 0; i < 1000; ++i) v = json::Value::array({v});
  return Reply::ok({{"structuredContent", v}});
}

TEST_F(ProtocolClientTest, AcceptedRepliesWithoutAResult) {
  Reply html = Reply::http(200, "<html></html>", "text/html; charset=utf-8");
  Reply otherSession = Reply::ok(parse(R"({"content":[]})"));
  otherSession.sessionId = "s2";
  const ReplyCase cases[] = {
      {"unsupported content type", html,
       R"(calling "tools/call": sending "tools/call": unsupported content type "text/html")"},
      {"stream ends without response", stream({}, false),
       R"(calling "tools/call": request terminated without response)"},
      {"stream ends without response after an event identifier",
       stream({StreamEvent::raw("id: e1\ndata:\n\n")}, false),
       R"(calling "tools/call": sending "tools/call": failed to reconnect (session ID: s1): connection aborted after 0 attempts)"},
      {"JSON-RPC error", Reply::rpcError(-32000, "tool exploded"), R"(calling "tools/call": tool exploded)"},
      {"malformed JSON", Reply::http(200, "{", "application/json"),
       R"(calling "tools/call": unexpected end of JSON input)"},
      {"malformed event", stream({StreamEvent::raw("data: {x\n\n")}, true),
       R"(calling "tools/call": invalid character 'x' looking for beginning of object key string)"},
      {"nested too deep", tooDeep(), R"(calling "tools/call": json: exceeded maximum nesting depth of 1000)"},
      {"different session identifier", otherSession,
       R"(calling "tools/call": mismatching session IDs "s1" and "s2")"},
  };
  for (const auto& c : cases) expectOutcome(c);
}

// A connection cut in the middle of the reply is a failed exchange.
TEST_F(ProtocolClientTest, CutReplyIsAFailedExchange) {
  Reply cut;
  cut.cut = true;
  cut.contentType = "application/json";
  cut.events = {StreamEvent::raw(R"({"jsonrpc":"2.0",)")};
  McpServer server;
  server.on("tools/call", [&](const Received&) { return cut; });
  const auto result = callTool(server.origin());
  ASSERT_FALSE(result);
  const std::string prefix =
      R"(calling "tools/call": sending "tools/call": rejected by transport: Post ")" + server.origin() + "/mcp\": ";
  EXPECT_TRUE(result.error().error.message().starts_with(prefix)) << result.error().error.message();
}

TEST_F(ProtocolClientTest, SessionNotFoundIsKnownByKind) {
  McpServer server(options("s1"));
  server.on("tools/call", [](const Received&) { return Reply::http(404); });
  const auto result = callTool(server.origin());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().error.is(ErrorKind::SessionNotFound));
}

// A service that sends an "error" member without the standard form still
// gets a line that says what went wrong; the JSON-RPC error comes back as
// the service sent it.
TEST_F(ProtocolClientTest, MalformedErrorsStillExplainThemselves) {
  const struct {
    int status;
    const char* error;
    const char* want;
    std::optional<double> code;  // of the JSON-RPC error handed back
  } cases[] = {
      {200, R"("boom")", R"(calling "tools/call": json: cannot unmarshal string into "error" of type object)",
       std::nullopt},
      {200, R"({"code":-32000})", R"(calling "tools/call": JSON-RPC error -32000)", -32000},
      {400, R"({"code":1})", R"(calling "tools/call": sending "tools/call": Bad Request)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    McpServer server(options("s1"));
    server.on("tools/call", [&](const Received& r) {
      return Reply::http(c.status,
                         R"({"jsonrpc":"2.0","id":)" + json::compact(r.message["id"]) +
                             R"(,"error":)" + c.error + "}",
                         "application/json");
    });
    const auto result = callTool(server.origin());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.message(), c.want);
    ASSERT_EQ(result.error().rpc.has_value(), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(result.error().rpc->code, *c.code);
      EXPECT_EQ(result.error().rpc->message, "");
    }
  }
}

TEST_F(ProtocolClientTest, RpcErrorsComeBackWhole) {
  McpServer server(options("s1"));
  server.on("tools/call", [](const Received&) {
    return Reply::rpcError(-32022, "unsupported", parse(R"({"supported":["2025-11-25"]})"));
  });
  const auto result = callTool(server.origin());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message(), R"(calling "tools/call": unsupported)");
  ASSERT_TRUE(result.error().rpc);
  EXPECT_EQ(result.error().rpc->code, -32022);
  EXPECT_EQ(result.error().rpc->message, "unsupported");
  EXPECT_EQ(json::compact(result.error().rpc->data), R"({"supported":["2025-11-25"]})");
}

TEST_F(ProtocolClientTest, ToolCallIsNeverSentTwice) {
  tw::testing::ClosingServer server("\"tools/call\"", tw::testing::protocolAnswer);
  const auto result = callTool(server.origin());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message(),
            "calling \"tools/call\": connection closed before a reply; the operation may or may "
            "not have been carried out");
  EXPECT_TRUE(result.error().error.is(ErrorKind::NoReply));
  EXPECT_EQ(server.arrivals("\"tools/call\""), 1);
}

// Events without data (a first event that only primes an identifier) and
// comments come before the response, which is read as usual.
TEST_F(ProtocolClientTest, StreamedReplyAfterEventsWithoutMessages) {
  McpServer server(options("s1", {}));
  server.on("initialize", [](const Received&) {
    Reply r = stream({StreamEvent::raw("id: 0\ndata:\n\n"), StreamEvent::raw(": comment\r\n\r\n")}, true);
    r.result = parse(R"({"protocolVersion":"2025-06-18","capabilities":{}})");
    return r;
  });
  const auto result = connect(server.origin())->call("initialize", json::Value::object());
  ASSERT_TRUE(result) << result.error().error.message();
  EXPECT_EQ(json::compact(*result), R"({"protocolVersion":"2025-06-18","capabilities":{}})");
}

TEST_F(ProtocolClientTest, AnswersRequestsInsideAStreamWhileReadingIt) {
  McpServer server(options("s1"));
  server.on("tools/call", [](const Received&) {
    Reply r = stream(
        {
            StreamEvent::of(parse(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})")),
            StreamEvent::request(parse(R"({"jsonrpc":"2.0","id":101,"method":"ping"})")),
            StreamEvent::request(parse(R"({"jsonrpc":"2.0","id":"r-2","method":"roots/list"})"), "e2"),
            StreamEvent::request(parse(R"({"jsonrpc":"2.0","id":103,"method":"sampling/createMessage","params":{}})")),
            StreamEvent::request(parse(R"({"jsonrpc":"2.0","id":104,"method":"elicitation/create","params":{}})")),
        },
        true);
    r.result = parse(R"({"content":[],"structuredContent":{"done":true}})");
    return r;
  });
  const auto result = callTool(server.origin());
  ASSERT_TRUE(result) << result.error().error.message();
  EXPECT_EQ(json::compact((*result)["structuredContent"]), R"({"done":true})");
  EXPECT_EQ(server.methods(), (Methods{"server/discover", "tools/call", "response", "response",
                                       "response", "response", "DELETE"}));
  std::vector<std::string> answers;
  for (const auto& r : server.received()) {
    if (r.httpMethod != "POST" || !r.method().empty()) continue;
    answers.push_back(json::compact(r.message));
    EXPECT_EQ(r.header("Authorization"), "Bearer key-1");
    EXPECT_EQ(r.header("Mcp-Session-Id"), "s1");
    EXPECT_EQ(r.header("Mcp-Protocol-Version"), "2026-07-28");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Mcp-Method"), std::nullopt);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":101,"result":{}})",
                         R"({"jsonrpc":"2.0","id":"r-2","result":{"roots":[]}})",
                         R"({"jsonrpc":"2.0","id":103,"error":{"code":-32601,"message":"method not found"}})",
                         R"({"jsonrpc":"2.0","id":104,"error":{"code":-32601,"message":"method not found"}})",
                     }));
}

TEST_F(ProtocolClientTest, ToolNameHeader) {
  struct Case {
    const char* name;
    const char* header;
  } cases[] = {
      {"add_rule", "add_rule"},
      {"tëst", "=?base64?dMOrc3Q=?="},
      {" padded", "=?base64?IHBhZGRlZA==?="},
      {"line\nbreak", "=?base64?bGluZQpicmVhaw==?="},
      {"=?base64?eA==?=", "=?base64?PT9iYXNlNjQ/ZUE9PT89?="},
      // Not UTF-8: the header holds U+FFFD, as the body's "name" does.
      {"bad\xff", "=?base64?YmFk77+9?="},
      {"\xc3(", "=?base64?77+9KA==?="},
  };
  for (const auto& c : cases) {
    McpServer server;
    ASSERT_TRUE(callTool(server.origin(), toolCall(c.name)));
    EXPECT_EQ(server.last("tools/call")->header("Mcp-Name"), c.header) << c.name;
  }
}

// A JSON body; sent in chunks, without a Content-Length, when chunked.
Reply jsonBody(std::string body, bool chunked) {
  Reply r = Reply::http(200, std::move(body), "application/json");
  r.chunked = chunked;
  return r;
}

// A JSON-RPC response to the second request (the tool call after
// server/discover) of exactly size bytes.
std::string responseOfSize(std::size_t size) {
  const std::string head =
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[],"structuredContent":{"s":")";
  const std::string tail = R"("}}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// A service that sends more than the reply limit, with the limit made
// small: the call fails with one error naming the limit, the session is
// still closed, and a reply of exactly the limit is read as usual.
TEST_F(ProtocolClientTest, RepliesOverTheLimit) {
  limits.reply = 1024;
  Reply longLine = stream({StreamEvent::raw("data: " + std::string(2000, 'x') + "\n\n")}, true);
  Reply endlessLine = stream({StreamEvent::raw("data: ")}, false);
  endlessLine.endless = std::string(300, 'x');
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "data: " + std::string(30, 'y') + "\n";
  Reply longEvent = stream({StreamEvent::raw(lines + "\n")}, true);
  Reply manyLines = stream({StreamEvent::raw(std::string(100000, '\n'))}, true);
  manyLines.result = parse(R"({"content":[],"structuredContent":{"ok":true}})");

  const std::string tooLarge = R"(calling "tools/call": reply from the service exceeds 1 KiB)";
  const ReplyCase cases[] = {
      {"JSON body announced longer", jsonBody(responseOfSize(1025), false), tooLarge},
      {"JSON body longer, chunked", jsonBody(responseOfSize(1025), true), tooLarge},
      {"JSON body of exactly the limit", jsonBody(responseOfSize(1024), true), ""},
      {"stream line longer", longLine, tooLarge},
      {"stream line without end", endlessLine, tooLarge},
      {"event of short lines longer", longEvent, tooLarge},
      {"many blank lines are no long line", manyLines, ""},
  };
  for (const auto& c : cases) expectOutcome(c);
}

// A few hundred bytes of nothing but tiny values: within the byte limit,
// past the 64 values (one per 16 bytes of the limit) a reply may hold.
TEST_F(ProtocolClientTest, RepliesOverTheValueLimit) {
  limits.reply = 1024;
  std::string tiny = "[";
  for (int i = 0; i < 100; ++i) tiny += "[],";
  tiny += "[]]";
  Reply tinyValues = jsonBody(
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[],"structuredContent":)" + tiny + "}}", false);
  Reply tinyValuesStream = stream({}, true);
  tinyValuesStream.result = parse(R"({"content":[],"structuredContent":)" + tiny + "}");

  const std::string tooMany =
      R"(calling "tools/call": reply from the service exceeds 64 JSON values)";
  const ReplyCase cases[] = {
      {"JSON body of too many values", tinyValues, tooMany},
      {"event of too many values", tinyValuesStream, tooMany},
  };
  for (const auto& c : cases) expectOutcome(c);
}

// A flood of requests inside one reply stream: every one is answered
// before the call returns, by exactly the fixed number of workers.
TEST_F(ProtocolClientTest, RequestFloodIsAnsweredByAFewWorkers) {
  auto o = options("s1");
  o.holdAnswers = static_cast<int>(kAnswerWorkers);
  McpServer server(o);
  constexpr int kRequests = 200;  // even: answers arrive in pairs
  server.on("tools/call", [&](const Received&) {
    std::vector<StreamEvent> events;
    for (int i = 1; i <= kRequests; ++i)
      events.push_back(StreamEvent::of(
          {{"jsonrpc", "2.0"}, {"id", 1000 + i}, {"method", i % 2 ? "ping" : "roots/list"}}));
    Reply r = stream(std::move(events), true);
    r.result = parse(R"({"content":[],"structuredContent":{"done":true}})");
    return r;
  });
  const auto result = callTool(server.origin());
  ASSERT_TRUE(result) << result.error().error.message();
  std::set<int> answered;
  for (const auto& r : server.received())
    if (r.httpMethod == "POST" && r.method().empty()) answered.insert(r.message["id"].get<int>());
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(*answered.begin(), 1001);
  EXPECT_EQ(*answered.rbegin(), 1000 + kRequests);
  EXPECT_EQ(server.peakAnswers(), static_cast<int>(kAnswerWorkers));
  EXPECT_EQ(server.methods().back(), "DELETE");
}


// A stream of more requests than the workers and their queue take at once,
// none of whose answers the service ever acknowledges: the reader's wait
// for room in the queue ends at the exchange's own limit, although the
// answers in flight and the deadline would keep it waiting longer, and the
// call fails as an exchange does at its limit. The request it waited with
// is never answered; those queued before it are.
TEST_F(ProtocolClientTest, WaitForAnswerRoomEndsAtTheExchangeLimit) {
  McpServer::Options o;
  o.sessionId = "s1";
  o.holdAnswers = 100;  // never reached: no answer is ever acknowledged
  McpServer server(o);
  constexpr int kRequests = static_cast<int>(kAnswerWorkers + kAnswerQueue) + 1;
  server.on("tools/call", [&](const Received&) {
    Reply r;
    r.stream = true;
    for (int i = 1; i <= kRequests; ++i)
      r.events.push_back(StreamEvent::of({{"jsonrpc", "2.0"}, {"id", i}, {"method", "ping"}}));
    r.result = json::Value::object();
    return r;
  });

  // The transport's client has no limit of its own here, so that only the
  // protocol client's bound on the wait can end the exchange early; each
  // answer runs past the exchange's limit.
  http::CurlClient untimed(env, http::ClientOptions{0ms, nullptr});
  ClientTransport direct(untimed);
  limits.http = 500ms;
  limits.answer = 1000ms;
  const std::string endpoint = server.origin() + "/mcp";
  ProtocolClient protocol(direct, endpoint, http::Clock::now() + 30s, limits);

  const auto result = protocol.call("tools/call", json::Value::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message(),
            "calling \"tools/call\": sending \"tools/call\": rejected by transport: Post \"" +
                endpoint + "\": timeout exceeded while reading body");
  EXPECT_FALSE(result.error().error.is(ErrorKind::DeadlineExceeded));
  std::set<int> answered;
  for (const auto& r : server.received())
    if (r.httpMethod == "POST" && r.method().empty()) answered.insert(r.message["id"].get<int>());
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tw::session
