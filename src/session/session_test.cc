#include "session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "os/env.h"
#include "os/stream.h"
#include "session/protocol_client.h"
#include "support/closing_server.h"
#include "support/mcp_server.h"

namespace tw::session {
namespace {

using testing::McpServer;
using testing::Received;
using testing::Reply;
using testing::StreamEvent;
using Methods = std::vector<std::string>;

const char* const kMeta =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"tarnwick-cli","version":"1.1.1"},)"
    R"("io.modelcontextprotocol/clientCapabilities":{"roots":{"listChanged":true}}})";

const std::vector<std::string> kNewest = {"2026-07-28"};

McpServer::Options options(std::string session, std::vector<std::string> discover = kNewest,
                           std::string initialize = "2025-11-25") {
  McpServer::Options o;
  o.discoverVersions = std::move(discover);
  o.initializeVersion = std::move(initialize);
  o.sessionId = std::move(session);
  return o;
}

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Holds a server thread until the test opens it; opens itself when it goes
// away, so declare it after the server.
class Gate {
 public:
  void open() {
    if (!opened_.exchange(true)) promise_.set_value();
  }
  std::function<void()> waiter() {
    return [f = future_] { f.wait(); };
  }
  ~Gate() { open(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::atomic<bool> opened_{false};
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    ctx.env = &env;
    ctx.out = &out;
    ctx.err = &err;
  }

  // Opens a session, performs one operation and closes the session.
  Result<toolOutput> runOnce(McpServer& server, const std::string& name = "add_rule",
                             const std::optional<json::Value>& args = json::Value::object()) {
    auto session = Session::open(server.origin(), "key-1", ctx);
    if (!session) return std::unexpected(session.error());
    return (*session)->perform(name, args);
  }

  MapEnvironment env;
  StringStream out, err;
  Context ctx;
};

TEST_F(SessionTest, NewestRevisionSkipsInitialize) {
  McpServer server(options("s1"));
  server.on("tools/call", [](const Received&) {
    return Reply::ok(parse(R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"ok":true}})"));
  });

  const auto output = runOnce(server, "add_rule", parse(R"({"kind":"allow","domain":"x.example"})"));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_TRUE(output->structured);
  EXPECT_EQ(json::compact(output->value), R"({"ok":true})");
  EXPECT_EQ(server.methods(), (Methods{"server/discover", "tools/call", "DELETE"}));

  const auto discover = *server.last("server/discover");
  EXPECT_EQ(discover.header("Mcp-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(discover.header("Mcp-Method"), "server/discover");
  EXPECT_EQ(discover.header("Mcp-Session-Id"), std::nullopt);
  EXPECT_EQ(json::compact(discover.params()), std::string(R"({"_meta":)") + kMeta + "}");

  const auto call = *server.last("tools/call");
  EXPECT_EQ(call.header("Content-Type"), "application/json");
  EXPECT_EQ(call.header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(call.header("Authorization"), "Bearer key-1");
  EXPECT_EQ(call.header("Mcp-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(call.header("Mcp-Session-Id"), "s1");
  EXPECT_EQ(call.header("Mcp-Method"), "tools/call");
  EXPECT_EQ(call.header("Mcp-Name"), "add_rule");
  EXPECT_EQ(json::compact(call.params()["_meta"]), kMeta);
  EXPECT_NE(call.body.find(R"("arguments":{"domain":"x.example","kind":"allow"})"), std::string::npos)
      << call.body;
  // Identifiers are integers, a new one per request.
  EXPECT_TRUE(call.message["id"].is_number());
  EXPECT_EQ(call.body.find(R"("id":")"), std::string::npos);
  EXPECT_NE(json::compact(call.message["id"]), json::compact(discover.message["id"]));

  const auto remove = *server.last("DELETE");
  EXPECT_EQ(remove.header("Authorization"), "Bearer key-1");
  EXPECT_EQ(remove.header("Mcp-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(remove.header("Mcp-Session-Id"), "s1");
  EXPECT_EQ(remove.header("Content-Type"), std::nullopt);
  EXPECT_EQ(remove.body, "");
}

TEST_F(SessionTest, FallsBackToInitialize) {
  struct Case {
    const char* name;
    Reply discover;
    std::string revision;  // what initialize answers
  } cases[] = {
      {"method not found", Reply::rpcError(-32601, "method not found"), "2025-11-25"},
      {"HTTP 404", Reply::http(404, "404 page not found"), "2025-11-25"},
      {"HTTP 405", Reply::http(405), "2025-11-25"},
      {"only older revisions", Reply::ok(parse(R"({"supportedVersions":["2025-06-18"]})")), "2025-06-18"},
      {"unsupported revision without the newest",
       Reply::rpcError(-32022, "unsupported", parse(R"({"supported":["2025-11-25"]})")), "2025-11-25"},
      {"oldest revision", Reply::http(400), "2024-11-05"},
  };
  for (const auto& c : cases) {
    McpServer server(options("", kNewest, c.revision));
    server.on("server/discover", [&](const Received&) { return c.discover; });
    const auto output = runOnce(server);
    ASSERT_TRUE(output) << c.name << ": " << output.error().message();
    EXPECT_EQ(server.methods(),
              (Methods{"server/discover", "initialize", "notifications/initialized", "tools/call"}))
        << c.name;

    const auto init = *server.last("initialize");
    EXPECT_EQ(init.header("Mcp-Protocol-Version"), std::nullopt) << c.name;
    EXPECT_EQ(init.header("Mcp-Method"), std::nullopt) << c.name;
    EXPECT_EQ(init.header("Authorization"), "Bearer key-1") << c.name;
    EXPECT_EQ(json::compact(init.params()),
              R"({"protocolVersion":"2025-11-25","capabilities":{"roots":{"listChanged":true}},)"
              R"("clientInfo":{"name":"tarnwick-cli","version":"1.1.1"}})")
        << c.name;

    const auto notice = *server.last("notifications/initialized");
    EXPECT_EQ(notice.header("Mcp-Protocol-Version"), c.revision) << c.name;
    EXPECT_FALSE(notice.message.contains("id")) << c.name;

    const auto call = *server.last("tools/call");
    EXPECT_EQ(call.header("Mcp-Protocol-Version"), c.revision) << c.name;
    EXPECT_EQ(call.header("Mcp-Method"), std::nullopt) << c.name;
    EXPECT_EQ(call.header("Mcp-Name"), std::nullopt) << c.name;
    EXPECT_EQ(json::compact(call.params()), R"({"name":"add_rule","arguments":{}})") << c.name;
  }
}

TEST_F(SessionTest, RetriesDiscoverOnceWhenTheNewestRevisionIsOffered) {
  const Reply unsupported =
      Reply::rpcError(-32022, "unsupported", parse(R"({"supported":["2026-07-28"],"requested":"x"})"));
  struct Case {
    const char* name;
    bool secondSucceeds;
    Methods methods;
  } cases[] = {
      {"second attempt succeeds", true, {"server/discover", "server/discover", "tools/call"}},
      {"second attempt fails too",
       false,
       {"server/discover", "server/discover", "initialize", "notifications/initialized", "tools/call"}},
  };
  for (const auto& c : cases) {
    McpServer server;
    std::atomic<int> attempts{0};
    server.on("server/discover", [&](const Received&) {
      if (++attempts == 2 && c.secondSucceeds)
        return Reply::ok(parse(R"({"supportedVersions":["2025-11-25","2026-07-28"]})"));
      return unsupported;
    });
    const auto output = runOnce(server);
    ASSERT_TRUE(output) << c.name << ": " << output.error().message();
    EXPECT_EQ(server.methods(), c.methods) << c.name;
  }
}

TEST_F(SessionTest, UnsupportedRevisionClosesTheSession) {
  for (const std::string session : {"", "s9"}) {
    McpServer server(options(session, {}, "2023-01-01"));
    const auto output = runOnce(server);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), R"(unsupported protocol version: "2023-01-01")");
    Methods expected{"server/discover", "initialize"};
    if (!session.empty()) expected.push_back("DELETE");
    EXPECT_EQ(server.methods(), expected) << session;
    if (!session.empty()) {
      EXPECT_EQ(server.last("DELETE")->header("Mcp-Session-Id"), session);
      EXPECT_EQ(server.last("DELETE")->header("Mcp-Protocol-Version"), std::nullopt);
    }
  }
}

TEST_F(SessionTest, RefusedInitializedNoticeFailsByItsCause) {
  McpServer server(options("s2", {}));
  server.on("notifications/initialized", [](const Received&) { return Reply::http(400, "no"); });
  const auto output = runOnce(server);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), R"(sending "notifications/initialized": Bad Request)");
  EXPECT_EQ(server.methods(),
            (Methods{"server/discover", "initialize", "notifications/initialized", "DELETE"}));
}

TEST_F(SessionTest, RefusedTokenIsReportedForInitialize) {
  McpServer server;
  for (const char* method : {"server/discover", "initialize"})
    server.on(method, [](const Received&) { return Reply::http(401, "invalid token\n"); });
  auto session = Session::open(server.origin(), "bad", ctx);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), R"(calling "initialize": sending "initialize": Unauthorized)");
  EXPECT_EQ(server.methods(), (Methods{"server/discover", "initialize"}));
  for (const auto& r : server.received()) EXPECT_EQ(r.header("Authorization"), "Bearer bad");
}

TEST_F(SessionTest, UnreachableServiceIsATransportFailure) {
  std::string origin;
  {
    McpServer gone;
    origin = gone.origin();
  }
  auto session = Session::open(origin, "key-1", ctx);
  ASSERT_FALSE(session);
  const std::string prefix = R"(calling "initialize": sending "initialize": rejected by transport: Post ")" +
                             origin + "/mcp\": ";
  EXPECT_TRUE(session.error().message().starts_with(prefix)) << session.error().message();
}

// A reply whose result nests deeper than the reader allows.
Reply tooDeep() {
  json::Value v = json::Value::array();
  for (int i = 0; i < 1000; ++i) v = json::Value::array({v});
  return Reply::ok({{"structuredContent", v}});
}

Reply stream(std::vector<StreamEvent> events, bool respond) {
  Reply r;
  r.stream = true;
  r.events = std::move(events);
  r.respond = respond;
  return r;
}

TEST_F(SessionTest, ToolCallFailures) {
  Reply html = Reply::http(200, "<html></html>", "text/html; charset=utf-8");
  Reply redirect = Reply::http(302);
  redirect.headers = {{"Location", "/elsewhere"}};
  Reply rpcBody = Reply::http(400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"bad arguments"}})",
                              "application/json");
  Reply otherSession = Reply::ok(parse(R"({"content":[]})"));
  otherSession.sessionId = "s2";
  Reply cut;
  cut.cut = true;
  cut.contentType = "application/json";
  cut.events = {StreamEvent::raw(R"({"jsonrpc":"2.0",)")};

  struct Case {
    const char* name;
    Reply reply;
    std::string error;
    bool deleted;  // whether the session is still closed with a DELETE
  } cases[] = {
      {"503", Reply::http(503), R"(calling "tools/call": rejected by transport: sending "tools/call": Service Unavailable)", true},
      {"429", Reply::http(429), R"(calling "tools/call": rejected by transport: sending "tools/call": Too Many Requests)", true},
      {"500", Reply::http(500, "oops"), R"(calling "tools/call": rejected by transport: sending "tools/call": Internal Server Error)", true},
      {"502", Reply::http(502), R"(calling "tools/call": rejected by transport: sending "tools/call": Bad Gateway)", true},
      {"504", Reply::http(504), R"(calling "tools/call": rejected by transport: sending "tools/call": Gateway Timeout)", true},
      {"error status with a JSON-RPC error", rpcBody,
       R"(calling "tools/call": sending "tools/call": bad arguments: rejected by transport: Bad Request)", true},
      {"401 plain", Reply::http(401, "nope"), R"(calling "tools/call": sending "tools/call": Unauthorized)", true},
      {"404 after a session identifier", Reply::http(404),
       R"(calling "tools/call": sending "tools/call": failed to connect (session ID: s1): session not found)", false},
      {"redirect not followed", redirect, R"(calling "tools/call": sending "tools/call": Found)", true},
      {"unsupported content type", html,
       R"(calling "tools/call": sending "tools/call": unsupported content type "text/html")", true},
      {"stream ends without response", stream({}, false),
       R"(calling "tools/call": request terminated without response)", true},
      {"stream ends without response after an event identifier",
       stream({StreamEvent::raw("id: e1\ndata:\n\n")}, false),
       R"(calling "tools/call": sending "tools/call": failed to reconnect (session ID: s1): connection aborted after 0 attempts)",
       true},
      {"JSON-RPC error", Reply::rpcError(-32000, "tool exploded"), R"(calling "tools/call": tool exploded)", true},
      {"malformed JSON", Reply::http(200, "{", "application/json"),
       R"(calling "tools/call": unexpected end of JSON input)", true},
      {"malformed event", stream({StreamEvent::raw("data: {x\n\n")}, true),
       R"(calling "tools/call": invalid character 'x' looking for beginning of object key string)", true},
      {"nested too deep", tooDeep(), R"(calling "tools/call": json: exceeded maximum nesting depth of 1000)", true},
      {"unknown content type", Reply::ok(parse(R"({"content":[{"type":"foo"}]})")),
       R"(calling "tools/call": unrecognized content type "foo")", true},
      {"different session identifier", otherSession,
       R"(calling "tools/call": mismatching session IDs "s1" and "s2")", true},
  };
  for (const auto& c : cases) {
    McpServer server(options("s1"));
    server.on("tools/call", [&](const Received&) { return c.reply; });
    const auto output = runOnce(server);
    ASSERT_FALSE(output) << c.name;
    EXPECT_EQ(output.error().message(), c.error) << c.name;
    Methods expected{"server/discover", "tools/call"};
    if (c.deleted) expected.push_back("DELETE");
    EXPECT_EQ(server.methods(), expected) << c.name;
    if (c.deleted) {
      EXPECT_EQ(server.last("DELETE")->header("Mcp-Session-Id"), "s1") << c.name;
    }
  }

  // A connection cut in the middle of the reply is a failed exchange.
  McpServer server;
  server.on("tools/call", [&](const Received&) { return cut; });
  const auto output = runOnce(server);
  ASSERT_FALSE(output);
  const std::string prefix =
      R"(calling "tools/call": sending "tools/call": rejected by transport: Post ")" + server.origin() + "/mcp\": ";
  EXPECT_TRUE(output.error().message().starts_with(prefix)) << output.error().message();
}

TEST_F(SessionTest, SessionNotFoundIsKnownByKind) {
  McpServer server(options("s1"));
  server.on("tools/call", [](const Received&) { return Reply::http(404); });
  const auto output = runOnce(server);
  ASSERT_FALSE(output);
  EXPECT_TRUE(output.error().is(ErrorKind::SessionNotFound));
}

TEST_F(SessionTest, DeadlineDuringTheOperation) {
  // Long enough for the handshake before it on a busy machine.
  ctx.limits.session = std::chrono::milliseconds(3000);
  McpServer server(options("s1"));
  Gate gate;
  server.on("tools/call", [&](const Received&) {
    Reply r = Reply::ok(parse(R"({"content":[]})"));
    r.before = gate.waiter();
    return r;
  });
  auto session = Session::open(server.origin(), "key-1", ctx);
  ASSERT_TRUE(session) << session.error().message();
  const auto output = (*session)->perform("status", json::Value::object());
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), "context deadline exceeded");
  EXPECT_TRUE(output.error().is(ErrorKind::DeadlineExceeded));
  gate.open();
  session->reset();
  // The DELETE goes out although the deadline has passed.
  EXPECT_EQ(server.methods(), (Methods{"server/discover", "tools/call", "DELETE"}));
}

TEST_F(SessionTest, DeadlineDuringTheHandshake) {
  // Long enough for the request to reach the server on a busy machine.
  ctx.limits.session = std::chrono::milliseconds(2000);
  McpServer server;
  Gate gate;
  server.on("server/discover", [&](const Received&) {
    Reply r = Reply::rpcError(-32601, "method not found");
    r.before = gate.waiter();
    return r;
  });
  auto session = Session::open(server.origin(), "key-1", ctx);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "context deadline exceeded");
  gate.open();
  EXPECT_EQ(server.methods(), (Methods{"server/discover"}));
}

TEST_F(SessionTest, CloseHasItsOwnLimit) {
  // Long enough for the DELETE to reach the server on a busy machine.
  ctx.limits.close = std::chrono::milliseconds(2000);
  McpServer server(options("s1"));
  Gate gate;
  server.on("DELETE", [&](const Received&) {
    Reply r = Reply::http(200);
    r.before = gate.waiter();
    return r;
  });
  const auto output = runOnce(server);  // returns although the DELETE is never answered
  EXPECT_TRUE(output);
  gate.open();
  EXPECT_EQ(server.methods(), (Methods{"server/discover", "tools/call", "DELETE"}));
}

TEST_F(SessionTest, InterruptEndsTheCallAndClosesWithinItsBound) {
  // The DELETE is never answered: the session ends at the shorter bound
  // of an interrupted close, not at the ordinary one (which would outlast
  // the test's time limit).
  ctx.limits.close = std::chrono::hours(1);
  Interrupt interrupt;
  ctx.interrupt = &interrupt;
  McpServer server(options("s1"));
  Gate gate;
  const auto held = [&](Reply r) {
    r.before = gate.waiter();
    return r;
  };
  server.on("tools/call", [&](const Received&) {
    interrupt.deliver(Interrupt::kInterrupted);
    return held(Reply::ok(parse(R"({"content":[]})")));
  });
  server.on("DELETE", [&](const Received&) { return held(Reply::http(200)); });
  auto session = Session::open(server.origin(), "key-1", ctx);
  ASSERT_TRUE(session) << session.error().message();
  const auto output = (*session)->perform("status", json::Value::object());
  ASSERT_FALSE(output);
  EXPECT_TRUE(output.error().is(ErrorKind::Interrupted)) << output.error().message();
  // Nothing more is sent but the DELETE.
  EXPECT_FALSE((*session)->perform("status", json::Value::object()));
  session->reset();
  gate.open();
  EXPECT_EQ(server.methods(), (Methods{"server/discover", "tools/call", "DELETE"}));
}

TEST_F(SessionTest, ToolCallIsNeverSentTwice) {
  testing::ClosingServer server("\"tools/call\"", testing::protocolAnswer);
  const auto session = Session::open(server.origin(), "key-1", ctx);
  ASSERT_TRUE(session) << session.error().message();
  const auto output = (*session)->perform("status", json::Value::object());
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(),
            "calling \"tools/call\": connection closed before a reply; the operation may or may "
            "not have been carried out");
  EXPECT_TRUE(output.error().is(ErrorKind::NoReply));
  EXPECT_EQ(server.arrivals("\"tools/call\""), 1);
}

TEST_F(SessionTest, AnswersRequestsInsideAStreamWhileReadingIt) {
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
  const auto output = runOnce(server);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(json::compact(output->value), R"({"done":true})");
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

// A service that never acknowledges the client's answers, here to a ping
// in the handshake's stream and another in the call's: each answer gives
// up at its own bound, so the handshake leaves the call its time and the
// call returns its result. Every answer still went out before its request
// returned.
TEST_F(SessionTest, UnacknowledgedAnswersEndAtTheirOwnBound) {
  ctx.limits.answer = std::chrono::milliseconds(500);
  // Far beyond the answers' bound: waiting for an answer's acknowledgement
  // until the deadline would leave the call nothing.
  ctx.limits.session = std::chrono::milliseconds(20000);
  auto o = options("s1");
  o.holdAnswers = 100;  // never reached: no answer is ever acknowledged
  McpServer server(o);
  const auto ping = [](int id) {
    return StreamEvent::of({{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}});
  };
  server.on("server/discover", [&](const Received&) {
    Reply r = stream({ping(7)}, true);
    r.result = parse(R"({"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},)"
                     R"("serverInfo":{"name":"test-server","version":"0"}})");
    return r;
  });
  server.on("tools/call", [&](const Received&) {
    Reply r = stream({ping(8)}, true);
    r.result = parse(R"({"content":[],"structuredContent":{"done":true}})");
    return r;
  });
  const auto output = runOnce(server);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(json::compact(output->value), R"({"done":true})");
  EXPECT_EQ(server.methods(),
            (Methods{"server/discover", "response", "tools/call", "response", "DELETE"}));
  std::vector<std::string> answers;
  for (const auto& r : server.received())
    if (r.httpMethod == "POST" && r.method().empty()) answers.push_back(json::compact(r.message));
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":7,"result":{}})",
                                               R"({"jsonrpc":"2.0","id":8,"result":{}})"}));
}

TEST_F(SessionTest, StreamedHandshakeReplies) {
  McpServer server(options("s1", {}));
  // A first event that only primes an identifier, then the response.
  server.on("initialize", [](const Received&) {
    Reply r = stream({StreamEvent::raw("id: 0\ndata:\n\n"), StreamEvent::raw(": comment\r\n\r\n")}, true);
    r.result = parse(R"({"protocolVersion":"2025-06-18","capabilities":{}})");
    return r;
  });
  const auto output = runOnce(server);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(server.last("tools/call")->header("Mcp-Protocol-Version"), "2025-06-18");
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

TEST_F(SessionTest, ToolNameHeader) {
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
    ASSERT_TRUE(runOnce(server, c.name));
    EXPECT_EQ(server.last("tools/call")->header("Mcp-Name"), c.header) << c.name;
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

namespace tw::session {
namespace {

// A service that sends an "error" member without the standard form still
// gets a line that says what went wrong.
TEST_F(SessionTest, MalformedErrorsStillExplainThemselves) {
  const struct {
    int status;
    const char* error;
    const char* want;
  } cases[] = {
      {200, R"("boom")", R"(calling "tools/call": json: cannot unmarshal string into "error" of type object)"},
      {200, R"({"code":-32000})", R"(calling "tools/call": JSON-RPC error -32000)"},
      {400, R"({"code":1})", R"(calling "tools/call": sending "tools/call": Bad Request)"},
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
    const auto output = runOnce(server);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tw::session

namespace tw::session {
namespace {

// A service that sends more than the reply limit, with the limit made
// small: the call fails with one error naming the limit, the session is
// still closed, and a reply of exactly the limit is read as usual.
TEST_F(SessionTest, RepliesOverTheLimit) {
  ctx.limits.reply = 1024;
  const std::string result = R"({"content":[],"structuredContent":{"s":")";
  const auto exactly = [&](std::size_t size) {
    // A JSON-RPC response of exactly size bytes.
    const std::string head = R"({"jsonrpc":"2.0","id":2,"result":)" + result;
    const std::string tail = R"("}}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const auto json = [](std::string body, bool chunked) {
    Reply r = Reply::http(200, std::move(body), "application/json");
    r.chunked = chunked;
    return r;
  };
  Reply longLine = stream({StreamEvent::raw("data: " + std::string(2000, 'x') + "\n\n")}, true);
  Reply endlessLine = stream({StreamEvent::raw("data: ")}, false);
  endlessLine.endless = std::string(300, 'x');
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "data: " + std::string(30, 'y') + "\n";
  Reply longEvent = stream({StreamEvent::raw(lines + "\n")}, true);
  Reply manyLines = stream({StreamEvent::raw(std::string(100000, '\n'))}, true);
  manyLines.result = parse(R"({"content":[],"structuredContent":{"ok":true}})");

  // A few hundred bytes of nothing but tiny values: within the byte limit,
  // past the 64 values (one per 16 bytes of the limit) a reply may hold.
  std::string tiny = "[";
  for (int i = 0; i < 100; ++i) tiny += "[],";
  tiny += "[]]";
  Reply tinyValues = json(
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[],"structuredContent":)" + tiny + "}}", false);
  Reply tinyValuesStream = stream({}, true);
  tinyValuesStream.result = parse(R"({"content":[],"structuredContent":)" + tiny + "}");

  const std::string tooLarge = R"(calling "tools/call": reply from the service exceeds 1 KiB)";
  const std::string tooMany =
      R"(calling "tools/call": reply from the service exceeds 64 JSON values)";
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty when the call succeeds
  } cases[] = {
      {"JSON body announced longer", json(exactly(1025), false), tooLarge},
      {"JSON body longer, chunked", json(exactly(1025), true), tooLarge},
      {"JSON body of exactly the limit", json(exactly(1024), true), ""},
      {"stream line longer", longLine, tooLarge},
      {"stream line without end", endlessLine, tooLarge},
      {"event of short lines longer", longEvent, tooLarge},
      {"many blank lines are no long line", manyLines, ""},
      {"JSON body of too many values", tinyValues, tooMany},
      {"event of too many values", tinyValuesStream, tooMany},
  };
  for (const auto& c : cases) {
    McpServer server(options("s1"));
    server.on("tools/call", [&](const Received&) { return c.reply; });
    const auto output = runOnce(server);
    if (c.error.empty()) {
      EXPECT_TRUE(output) << c.name << ": " << output.error().message();
    } else {
      ASSERT_FALSE(output) << c.name;
      EXPECT_EQ(output.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(server.methods(), (Methods{"server/discover", "tools/call", "DELETE"})) << c.name;
  }
}

// A flood of requests inside one reply stream: every one is answered
// before the call returns, by exactly the fixed number of workers.
TEST_F(SessionTest, RequestFloodIsAnsweredByAFewWorkers) {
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
  const auto output = runOnce(server);
  ASSERT_TRUE(output) << output.error().message();
  std::set<int> answered;
  for (const auto& r : server.received())
    if (r.httpMethod == "POST" && r.method().empty()) answered.insert(r.message["id"].get<int>());
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(*answered.begin(), 1001);
  EXPECT_EQ(*answered.rbegin(), 1000 + kRequests);
  EXPECT_EQ(server.peakAnswers(), static_cast<int>(kAnswerWorkers));
  EXPECT_EQ(server.methods().back(), "DELETE");
}

}  // namespace
}  // namespace tw::session
