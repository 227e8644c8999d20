// The protocol client against the test server, through the bearer
// transport: how a reply is read (a JSON body or an event stream, the
// content types, the session identifier, refusals and JSON-RPC errors, the
// size limits), the service's requests inside a stream, the Mcp-Name
// header, and a tool call that is never sent twice. The server plays to a
// scripted client where only the replies matter; it listens on loopback
// where the rule is about the exchange itself (a cut or reused connection,
// the framing of a body, answers arriving at once, the exchange's limit).
#include "session/protocol_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "net/curl_client.h"
#include "os/env.h"
#include "session/bearer_transport.h"
#include "support/closing_server.h"
#include "support/fakes.h"
#include "support/session_fixture.h"

namespace tw::session {
namespace {

using namespace std::chrono_literals;

// A client that claims a limit of one exchange that the client behind it
// does not keep, so that only the protocol client's own bound can end an
// exchange early.
class claimedLimit final : public http::httpClient {
 public:
  claimedLimit(http::httpClient& base, std::chrono::milliseconds limit)
      : base_(base), limit_(limit) {}
  result<http::response> roundTrip(http::request request, const http::bodySink& onBody,
                                   const http::headSink& onHead,
                                   std::optional<http::clock::time_point> deadline) override {
    return base_.roundTrip(std::move(request), onBody, onHead, deadline);
  }
  std::chrono::milliseconds timeout() const override { return limit_; }

 private:
  http::httpClient& base_;
  const std::chrono::milliseconds limit_;
};

json::jsonValue toolCall(const std::string& name) {
  json::jsonValue params = json::jsonValue::object();
  params["name"] = name;
  params["arguments"] = json::jsonValue::object();
  return params;
}

class ProtocolClientTest : public ::testing::Test {
 protected:
  // A client of server's endpoint that sends "key-1" as the bearer
  // credential, with the session's bound from limits as its deadline:
  // through the scripted client when the server plays to it, through
  // libcurl otherwise.
  std::unique_ptr<protocolClient> connect(const mcpServer& server) {
    return connect(server.origin(), server.inProcess() ? scriptedBearer : bearer);
  }
  std::unique_ptr<protocolClient> connect(const std::string& origin,
                                          http::httpClient& through) {
    return std::make_unique<protocolClient>(through, origin + "/mcp",
                                            http::clock::now() + limits.Session, limits);
  }

  // What a session does around one tool call: server/discover (whose reply
  // gives the session its identifier when the server has one), revision
  // 2026-07-28 from then on, "tools/call" with params, and the closing
  // DELETE (when there is an identifier the service has not reported
  // unknown). Returns the outcome of the tool call.
  callResult<json::jsonValue> callTool(const mcpServer& server,
                                   const json::jsonValue& params = toolCall("add_rule")) {
    auto client = connect(server);
    const auto discovered = client->call("server/discover", nullptr);
    EXPECT_TRUE(discovered) << discovered.error().Error.message();
    client->setRevision(std::string(kLatestRevision));
    auto result = client->call("tools/call", params);
    client->close(limits.Close, limits.CloseInterrupted);
    return result;
  }

  // One reply to "tools/call" and what the call comes to: error, or
  // success when it is empty; and whether the session is still closed with
  // a DELETE.
  struct replyCase {
    const char* Name;
    reply Reply;
    std::string Error;
    bool Deleted = true;
  };

  // Runs callTool against a server of session "s1" that replies to
  // "tools/call" with c.Reply: played to the scripted client, or on
  // loopback.
  void expectOutcome(const replyCase& c, bool loopback = false) {
    std::unique_ptr<mcpServer> listening;
    std::unique_ptr<mcpServer> played;
    if (loopback)
      listening = std::make_unique<mcpServer>(options("s1"));
    else
      played = std::make_unique<mcpServer>(options("s1"), scripted);
    mcpServer& server = loopback ? *listening : *played;
    server.on("tools/call", [&](const receivedRequest&) { return c.Reply; });
    const auto outcome = callTool(server);
    if (c.Error.empty()) {
      EXPECT_TRUE(outcome) << c.Name << ": " << outcome.error().Error.message();
    } else {
      ASSERT_FALSE(outcome) << c.Name;
      EXPECT_EQ(outcome.error().Error.message(), c.Error) << c.Name;
    }
    methods expected{"server/discover", "tools/call"};
    if (c.Deleted) expected.push_back("DELETE");
    EXPECT_EQ(server.methods(), expected) << c.Name;
    if (c.Deleted) {
      EXPECT_EQ(server.last("DELETE")->header("Mcp-Session-Id"), "s1") << c.Name;
    }
  }

  testing::mapEnvironment env;
  sessionLimits limits;
  http::curlClient http{env};
  bearerTransport bearer{"key-1", http};
  testing::scriptedClient scripted;
  bearerTransport scriptedBearer{"key-1", scripted};
};

TEST_F(ProtocolClientTest, RefusalsFail) {
  reply redirect = reply::http(302);
  redirect.Headers = {{"Location", "/elsewhere"}};
  reply rpcBody = reply::http(400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"bad arguments"}})",
                              "application/json");
  const replyCase cases[] = {
      {"503", reply::http(503), R"(calling "tools/call": rejected by transport: sending "tools/call": Service Unavailable)"},
      {"429", reply::http(429), R"(calling "tools/call": rejected by transport: sending "tools/call": Too Many Requests)"},
      {"500", reply::http(500, "oops"), R"(calling "tools/call": rejected by transport: sending "tools/call": Internal Server Error)"},
      {"502", reply::http(502), R"(calling "tools/call": rejected by transport: sending "tools/call": Bad Gateway)"},
      {"504", reply::http(504), R"(calling "tools/call": rejected by transport: sending "tools/call": Gateway Timeout)"},
      {"error status with a JSON-RPC error", rpcBody,
       R"(calling "tools/call": sending "tools/call": bad arguments: rejected by transport: Bad Request)"},
      {"401 plain", reply::http(401, "nope"), R"(calling "tools/call": sending "tools/call": Unauthorized)"},
      {"404 after a session identifier", reply::http(404),
       R"(calling "tools/call": sending "tools/call": failed to connect (session ID: s1): session not found)", false},
      {"redirect not followed", redirect, R"(calling "tools/call": sending "tools/call": Found)"},
  };
  for (const auto& c : cases) expectOutcome(c);
  // That the redirect is not followed is the real client's part.
  expectOutcome(cases[std::size(cases) - 1], true);
}

// A reply whose result nests deeper than the reader allows.
reply tooDeep() {
  json::jsonValue v = json::jsonValue::array();
  for (int i = 0; i < 1000; ++i) v = json::jsonValue::array({v});
  return reply::ok({{"structuredContent", v}});
}

TEST_F(ProtocolClientTest, AcceptedRepliesWithoutAResult) {
  reply html = reply::http(200, "<html></html>", "text/html; charset=utf-8");
  reply otherSession = reply::ok(parse(R"({"content":[]})"));
  otherSession.SessionID = "s2";
  const replyCase cases[] = {
      {"unsupported content type", html,
       R"(calling "tools/call": sending "tools/call": unsupported content type "text/html")"},
      {"stream ends without response", stream({}, false),
       R"(calling "tools/call": request terminated without response)"},
      {"stream ends without response after an event identifier",
       stream({streamEvent::raw("id: e1\ndata:\n\n")}, false),
       R"(calling "tools/call": sending "tools/call": failed to reconnect (session ID: s1): connection aborted after 0 attempts)"},
      {"JSON-RPC error", reply::rpcError(-32000, "tool exploded"), R"(calling "tools/call": tool exploded)"},
      {"malformed JSON", reply::http(200, "{", "application/json"),
       R"(calling "tools/call": unexpected end of JSON input)"},
      {"malformed event", stream({streamEvent::raw("data: {x\n\n")}, true),
       R"(calling "tools/call": invalid character 'x' looking for beginning of object key string)"},
      {"nested too deep", tooDeep(), R"(calling "tools/call": json: exceeded maximum nesting depth of 1000)"},
      {"different session identifier", otherSession,
       R"(calling "tools/call": mismatching session IDs "s1" and "s2")"},
  };
  for (const auto& c : cases) expectOutcome(c);
}

// A connection cut in the middle of the reply is a failed exchange.
TEST_F(ProtocolClientTest, CutReplyIsAFailedExchange) {
  reply cut;
  cut.Cut = true;
  cut.ContentType = "application/json";
  cut.Events = {streamEvent::raw(R"({"jsonrpc":"2.0",)")};
  mcpServer server;
  server.on("tools/call", [&](const receivedRequest&) { return cut; });
  const auto result = callTool(server);
  ASSERT_FALSE(result);
  const std::string prefix =
      R"(calling "tools/call": sending "tools/call": rejected by transport: Post ")" + server.origin() + "/mcp\": ";
  EXPECT_TRUE(result.error().Error.message().starts_with(prefix)) << result.error().Error.message();
}

TEST_F(ProtocolClientTest, SessionNotFoundIsKnownByKind) {
  mcpServer server(options("s1"), scripted);
  server.on("tools/call", [](const receivedRequest&) { return reply::http(404); });
  const auto result = callTool(server);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Error.is(errorKind::SessionNotFound));
}

// A service that sends an "error" member without the standard form still
// gets a line that says what went wrong; the JSON-RPC error comes back as
// the service sent it.
TEST_F(ProtocolClientTest, MalformedErrorsStillExplainThemselves) {
  const struct {
    int Status;
    const char* Error;
    const char* Want;
    std::optional<double> Code;  // of the JSON-RPC error handed back
  } cases[] = {
      {200, R"("boom")", R"(calling "tools/call": json: cannot unmarshal string into "error" of type object)",
       std::nullopt},
      {200, R"({"code":-32000})", R"(calling "tools/call": JSON-RPC error -32000)", -32000},
      {400, R"({"code":1})", R"(calling "tools/call": sending "tools/call": Bad Request)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Error);
    mcpServer server(options("s1"), scripted);
    server.on("tools/call", [&](const receivedRequest& r) {
      return reply::http(c.Status,
                         R"({"jsonrpc":"2.0","id":)" + json::compact(r.Message["id"]) +
                             R"(,"error":)" + c.Error + "}",
                         "application/json");
    });
    const auto result = callTool(server);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Error.message(), c.Want);
    ASSERT_EQ(result.error().RPC.has_value(), c.Code.has_value());
    if (c.Code) {
      EXPECT_EQ(result.error().RPC->Code, *c.Code);
      EXPECT_EQ(result.error().RPC->Message, "");
    }
  }
}

TEST_F(ProtocolClientTest, RpcErrorsComeBackWhole) {
  mcpServer server(options("s1"), scripted);
  server.on("tools/call", [](const receivedRequest&) {
    return reply::rpcError(-32022, "unsupported", parse(R"({"supported":["2025-11-25"]})"));
  });
  const auto result = callTool(server);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Error.message(), R"(calling "tools/call": unsupported)");
  ASSERT_TRUE(result.error().RPC);
  EXPECT_EQ(result.error().RPC->Code, -32022);
  EXPECT_EQ(result.error().RPC->Message, "unsupported");
  EXPECT_EQ(json::compact(result.error().RPC->Data), R"({"supported":["2025-11-25"]})");
}

// A connection reused for a request closes once it has arrived, before
// any reply: no request is sent again, handshake requests included (a
// second initialize would leave a session open at the service).
TEST_F(ProtocolClientTest, NoRequestIsSentTwice) {
  for (const std::string method : {"tools/call", "initialize", "tools/list"}) {
    SCOPED_TRACE(method);
    tw::testing::closingServer server("\"" + method + "\"", tw::testing::protocolAnswer);
    auto client = connect(server.origin(), bearer);
    const auto discovered = client->call("server/discover", nullptr);
    ASSERT_TRUE(discovered) << discovered.error().Error.message();
    const auto result = client->call(method, toolCall("add_rule"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Error.message(),
              "calling \"" + method +
                  "\": connection closed before a reply; the operation may or may not have been "
                  "carried out");
    EXPECT_TRUE(result.error().Error.is(errorKind::NoReply));
    EXPECT_EQ(server.arrivals("\"" + method + "\""), 1);
  }
}

// Events without data (a first event that only primes an identifier) and
// comments come before the response, which is read as usual.
TEST_F(ProtocolClientTest, StreamedReplyAfterEventsWithoutMessages) {
  mcpServer server(options("s1", {}), scripted);
  server.on("initialize", [](const receivedRequest&) {
    reply r = stream({streamEvent::raw("id: 0\ndata:\n\n"), streamEvent::raw(": comment\r\n\r\n")}, true);
    r.Result = parse(R"({"protocolVersion":"2025-06-18","capabilities":{}})");
    return r;
  });
  const auto result = connect(server)->call("initialize", json::jsonValue::object());
  ASSERT_TRUE(result) << result.error().Error.message();
  EXPECT_EQ(json::compact(*result), R"({"protocolVersion":"2025-06-18","capabilities":{}})");
}

TEST_F(ProtocolClientTest, AnswersRequestsInsideAStreamWhileReadingIt) {
  mcpServer server(options("s1"), scripted);
  server.on("tools/call", [](const receivedRequest&) {
    reply r = stream(
        {
            streamEvent::of(parse(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})")),
            streamEvent::request(parse(R"({"jsonrpc":"2.0","id":101,"method":"ping"})")),
            streamEvent::request(parse(R"({"jsonrpc":"2.0","id":"r-2","method":"roots/list"})"), "e2"),
            streamEvent::request(parse(R"({"jsonrpc":"2.0","id":103,"method":"sampling/createMessage","params":{}})")),
            streamEvent::request(parse(R"({"jsonrpc":"2.0","id":104,"method":"elicitation/create","params":{}})")),
        },
        true);
    r.Result = parse(R"({"content":[],"structuredContent":{"done":true}})");
    return r;
  });
  const auto result = callTool(server);
  ASSERT_TRUE(result) << result.error().Error.message();
  EXPECT_EQ(json::compact((*result)["structuredContent"]), R"({"done":true})");
  EXPECT_EQ(server.methods(), (methods{"server/discover", "tools/call", "response", "response",
                                       "response", "response", "DELETE"}));
  std::vector<std::string> answers;
  for (const auto& r : server.received()) {
    if (r.HTTPMethod != "POST" || !r.method().empty()) continue;
    answers.push_back(json::compact(r.Message));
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
  struct testCase {
    const char* Name;
    const char* Header;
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
    mcpServer server({}, scripted);
    ASSERT_TRUE(callTool(server, toolCall(c.Name)));
    EXPECT_EQ(server.last("tools/call")->header("Mcp-Name"), c.Header) << c.Name;
  }
}

// A JSON body; sent in chunks, without a Content-Length, when chunked.
reply jsonBody(std::string body, bool chunked) {
  reply r = reply::http(200, std::move(body), "application/json");
  r.Chunked = chunked;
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
  limits.Reply = 1024;
  reply longLine = stream({streamEvent::raw("data: " + std::string(2000, 'x') + "\n\n")}, true);
  reply endlessLine = stream({streamEvent::raw("data: ")}, false);
  endlessLine.Endless = std::string(300, 'x');
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "data: " + std::string(30, 'y') + "\n";
  reply longEvent = stream({streamEvent::raw(lines + "\n")}, true);
  reply manyLines = stream({streamEvent::raw(std::string(100000, '\n'))}, true);
  manyLines.Result = parse(R"({"content":[],"structuredContent":{"ok":true}})");

  const std::string tooLarge = R"(calling "tools/call": reply from the service exceeds 1 KiB)";
  const replyCase cases[] = {
      {"JSON body announced longer", jsonBody(responseOfSize(1025), false), tooLarge},
      {"JSON body longer, chunked", jsonBody(responseOfSize(1025), true), tooLarge},
      {"JSON body of exactly the limit, chunked", jsonBody(responseOfSize(1024), true), ""},
      {"JSON body of exactly the limit, announced", jsonBody(responseOfSize(1024), false), ""},
      {"stream line longer", longLine, tooLarge},
      {"stream line without end", endlessLine, tooLarge},
      {"event of short lines longer", longEvent, tooLarge},
      {"many blank lines are no long line", manyLines, ""},
  };
  for (const auto& c : cases) expectOutcome(c, true);
}

// A few hundred bytes of nothing but tiny values: within the byte limit,
// past the 64 values (one per 16 bytes of the limit) a reply may hold.
TEST_F(ProtocolClientTest, RepliesOverTheValueLimit) {
  limits.Reply = 1024;
  std::string tiny = "[";
  for (int i = 0; i < 100; ++i) tiny += "[],";
  tiny += "[]]";
  reply tinyValues = jsonBody(
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[],"structuredContent":)" + tiny + "}}", false);
  reply tinyValuesStream = stream({}, true);
  tinyValuesStream.Result = parse(R"({"content":[],"structuredContent":)" + tiny + "}");

  const std::string tooMany =
      R"(calling "tools/call": reply from the service exceeds 64 JSON values)";
  const replyCase cases[] = {
      {"JSON body of too many values", tinyValues, tooMany},
      {"event of too many values", tinyValuesStream, tooMany},
  };
  for (const auto& c : cases) expectOutcome(c);
}

// A flood of requests inside one reply stream: every one is answered
// before the call returns, by exactly the fixed number of workers.
TEST_F(ProtocolClientTest, RequestFloodIsAnsweredByAFewWorkers) {
  auto o = options("s1");
  o.HoldAnswers = static_cast<int>(kAnswerWorkers);
  mcpServer server(o);
  constexpr int kRequests = 200;  // even: answers arrive in pairs
  server.on("tools/call", [&](const receivedRequest&) {
    std::vector<streamEvent> events;
    for (int i = 1; i <= kRequests; ++i)
      events.push_back(streamEvent::of(
          {{"jsonrpc", "2.0"}, {"id", 1000 + i}, {"method", i % 2 ? "ping" : "roots/list"}}));
    reply r = stream(std::move(events), true);
    r.Result = parse(R"({"content":[],"structuredContent":{"done":true}})");
    return r;
  });
  const auto result = callTool(server);
  ASSERT_TRUE(result) << result.error().Error.message();
  std::set<int> answered;
  for (const auto& r : server.received())
    if (r.HTTPMethod == "POST" && r.method().empty()) answered.insert(r.Message["id"].get<int>());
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
  mcpServer::serverOptions o;
  o.SessionID = "s1";
  o.HoldAnswers = 100;  // never reached: no answer is ever acknowledged
  mcpServer server(o);
  constexpr int kRequests = static_cast<int>(kAnswerWorkers + kAnswerQueue) + 1;
  server.on("tools/call", [&](const receivedRequest&) {
    reply r;
    r.Stream = true;
    for (int i = 1; i <= kRequests; ++i)
      r.Events.push_back(streamEvent::of({{"jsonrpc", "2.0"}, {"id", i}, {"method", "ping"}}));
    r.Result = json::jsonValue::object();
    return r;
  });

  // The transport's client has no limit of its own here, so that only the
  // protocol client's bound on the wait can end the exchange early; each
  // answer runs past the exchange's limit.
  http::curlClient untimed(env, 0ms);
  claimedLimit direct(untimed, 500ms);
  limits.Answer = 1000ms;
  const std::string endpoint = server.origin() + "/mcp";
  protocolClient protocol(direct, endpoint, http::clock::now() + 30s, limits);

  const auto result = protocol.call("tools/call", json::jsonValue::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Error.message(),
            "calling \"tools/call\": sending \"tools/call\": rejected by transport: Post \"" +
                endpoint + "\": timeout exceeded while reading body");
  EXPECT_FALSE(result.error().Error.is(errorKind::DeadlineExceeded));
  std::set<int> answered;
  for (const auto& r : server.received())
    if (r.HTTPMethod == "POST" && r.method().empty()) answered.insert(r.Message["id"].get<int>());
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tw::session
