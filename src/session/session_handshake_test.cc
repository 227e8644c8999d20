// The session's handshake: the revision settled with server/discover or
// initialize, the headers and "_meta" sent, and the handshake's failures.
#include <gtest/gtest.h>

#include <atomic>

#include "session/session.h"
#include "support/session_fixture.h"

namespace tw::session {
namespace {

// A server/discover reply that lists the newest revision ends the handshake at once, so neither
// initialize nor its notification goes out. The closing DELETE follows because the service gave
// the session the identifier "s1".
TEST_F(SessionTest, NewestRevisionSkipsInitialize) {
  mcpServer server(options("s1"), scripted);
  server.on("tools/call", [](const receivedRequest&) {
    return reply::ok(parse(R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"ok":true}})"));
  });

  // The arguments go in with "kind" before "domain"; perform sorts them, which is why the body is
  // expected to hold "domain" first.
  const auto output = runOnce(server, "add_rule", parse(R"({"kind":"allow","domain":"x.example"})"));
  ASSERT_TRUE(output) << output.error().message();
  // The result carries both text content and structuredContent; the structured value is the one
  // chosen as output.
  EXPECT_TRUE(output->Structured);
  EXPECT_EQ(json::compact(output->Value), R"({"ok":true})");
  EXPECT_EQ(server.methods(), (methods{"server/discover", "tools/call", "DELETE"}));

  const auto discover = *server.last("server/discover");
  EXPECT_EQ(discover.header("Mcp-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(discover.header("Mcp-Method"), "server/discover");
  // The session identifier is learned from a reply, so the first request cannot carry one, while
  // the tool call after it does.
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
  EXPECT_NE(call.Body.find(R"("arguments":{"domain":"x.example","kind":"allow"})"), std::string::npos)
      << call.Body;
  // Identifiers are integers, a new one per request.
  EXPECT_TRUE(call.Message["id"].is_number());
  // Searched in the raw body: an identifier sent as a string would show up as a quote right after
  // the colon.
  EXPECT_EQ(call.Body.find(R"("id":")"), std::string::npos);
  EXPECT_NE(json::compact(call.Message["id"]), json::compact(discover.Message["id"]));

  const auto remove = *server.last("DELETE");
  EXPECT_EQ(remove.header("Authorization"), "Bearer key-1");
  EXPECT_EQ(remove.header("Mcp-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(remove.header("Mcp-Session-Id"), "s1");
  EXPECT_EQ(remove.header("Content-Type"), std::nullopt);
  EXPECT_EQ(remove.Body, "");
}

// Each of these answers to server/discover ends the attempts after the first: a failure is retried
// only for code -32022 with the newest revision in "supported", and a success that does not list
// the newest revision is not retried either. Hence a single server/discover in the expected order.
TEST_F(SessionTest, FallsBackToInitialize) {
  struct testCase {
    const char* Name;
    reply Discover;
    std::string Revision;  // what initialize answers
  } cases[] = {
      {"method not found", reply::rpcError(-32601, "method not found"), "2025-11-25"},
      {"HTTP 404", reply::http(404, "404 page not found"), "2025-11-25"},
      {"HTTP 405", reply::http(405), "2025-11-25"},
      {"only older revisions", reply::ok(parse(R"({"supportedVersions":["2025-06-18"]})")), "2025-06-18"},
      {"unsupported revision without the newest",
       reply::rpcError(-32022, "unsupported", parse(R"({"supported":["2025-11-25"]})")), "2025-11-25"},
      {"oldest revision", reply::http(400), "2024-11-05"},
  };
  for (const auto& c : cases) {
    mcpServer server(options("", kNewest, c.Revision), scripted);
    server.on("server/discover", [&](const receivedRequest&) { return c.Discover; });
    const auto output = runOnce(server);
    ASSERT_TRUE(output) << c.Name << ": " << output.error().message();
    EXPECT_EQ(server.methods(),
              (methods{"server/discover", "initialize", "notifications/initialized", "tools/call"}))
        << c.Name;

    // initialize goes out before a revision is settled, so it has no revision header to carry.
    const auto init = *server.last("initialize");
    EXPECT_EQ(init.header("Mcp-Protocol-Version"), std::nullopt) << c.Name;
    EXPECT_EQ(init.header("Mcp-Method"), std::nullopt) << c.Name;
    EXPECT_EQ(init.header("Authorization"), "Bearer key-1") << c.Name;
    // The offer stays 2025-11-25 whatever the service answers later. Members are compared in the
    // order the handshake inserts them, not sorted.
    EXPECT_EQ(json::compact(init.params()),
              R"({"protocolVersion":"2025-11-25","capabilities":{"roots":{"listChanged":true}},)"
              R"("clientInfo":{"name":"tarnwick-cli","version":")" TARNWICK_VERSION R"("}})")
        << c.Name;

    // By now the revision is the one the service answered, not the one offered: in the "only older
    // revisions" case 2025-11-25 is offered and the header says 2025-06-18.
    const auto notice = *server.last("notifications/initialized");
    EXPECT_EQ(notice.header("Mcp-Protocol-Version"), c.Revision) << c.Name;
    EXPECT_FALSE(notice.Message.contains("id")) << c.Name;

    const auto call = *server.last("tools/call");
    EXPECT_EQ(call.header("Mcp-Protocol-Version"), c.Revision) << c.Name;
    EXPECT_EQ(call.header("Mcp-Method"), std::nullopt) << c.Name;
    EXPECT_EQ(call.header("Mcp-Name"), std::nullopt) << c.Name;
    // Below the newest revision callTool adds no "_meta", so the parameters are just the name and
    // the arguments.
    EXPECT_EQ(json::compact(call.params()), R"({"name":"add_rule","arguments":{}})") << c.Name;
  }
}

// The refusal lists the very revision that was asked for, which is the one case where the
// handshake tries server/discover again. The loop stops at two attempts, so a second refusal leads
// to initialize instead of a third try.
TEST_F(SessionTest, RetriesDiscoverOnceWhenTheNewestRevisionIsOffered) {
  // The retry depends on the code and on "supported" alone; "requested" plays no part in it.
  const reply unsupported =
      reply::rpcError(-32022, "unsupported", parse(R"({"supported":["2026-07-28"],"requested":"x"})"));
  struct testCase {
    const char* Name;
    bool SecondSucceeds;
    methods Methods;
  } cases[] = {
      {"second attempt succeeds", true, {"server/discover", "server/discover", "tools/call"}},
      {"second attempt fails too",
       false,
       {"server/discover", "server/discover", "initialize", "notifications/initialized", "tools/call"}},
  };
  for (const auto& c : cases) {
    mcpServer server({}, scripted);
    std::atomic<int> attempts{0};
    server.on("server/discover", [&](const receivedRequest&) {
      // The count starts anew for each case: attempt 1 is refused in both, and attempt 2 succeeds
      // only where the case says so.
      if (++attempts == 2 && c.SecondSucceeds)
        return reply::ok(parse(R"({"supportedVersions":["2025-11-25","2026-07-28"]})"));
      return unsupported;
    });
    const auto output = runOnce(server);
    ASSERT_TRUE(output) << c.Name << ": " << output.error().message();
    EXPECT_EQ(server.methods(), c.Methods) << c.Name;
  }
}

// A revision missing from the client's list fails the handshake before notifications/initialized
// is sent. No session object exists yet, so open itself closes what the service had started.
TEST_F(SessionTest, UnsupportedRevisionClosesTheSession) {
  for (const std::string session : {"", "s9"}) {
    mcpServer server(options(session, {}, "2023-01-01"), scripted);
    const auto output = runOnce(server);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), R"(unsupported protocol version: "2023-01-01")");
    methods expected{"server/discover", "initialize"};
    if (!session.empty()) expected.push_back("DELETE");
    EXPECT_EQ(server.methods(), expected) << session;
    if (!session.empty()) {
      EXPECT_EQ(server.last("DELETE")->header("Mcp-Session-Id"), session);
      // The handshake failed before setting a revision, so this DELETE goes without the header
      // that a settled session's DELETE carries.
      EXPECT_EQ(server.last("DELETE")->header("Mcp-Protocol-Version"), std::nullopt);
    }
  }
}

// The notification's outcome is the handshake's outcome, so refusing it fails open although the
// revision is already settled. The body "no" holds no JSON-RPC error, so the message is built from
// the status phrase alone.
TEST_F(SessionTest, RefusedInitializedNoticeFailsByItsCause) {
  mcpServer server(options("s2", {}), scripted);
  server.on("notifications/initialized", [](const receivedRequest&) { return reply::http(400, "no"); });
  const auto output = runOnce(server);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), R"(sending "notifications/initialized": Bad Request)");
  EXPECT_EQ(server.methods(),
            (methods{"server/discover", "initialize", "notifications/initialized", "DELETE"}));
}

TEST_F(SessionTest, RefusedTokenIsReportedForInitialize) {
  mcpServer server({}, scripted);
  // Both methods must refuse: a failed server/discover alone would only lead on to initialize, and
  // its error would not be reported.
  for (const char* method : {"server/discover", "initialize"})
    server.on(method, [](const receivedRequest&) { return reply::http(401, "invalid token\n"); });
  auto session = open(server, "bad");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), R"(calling "initialize": sending "initialize": Unauthorized)");
  EXPECT_EQ(server.methods(), (methods{"server/discover", "initialize"}));
  for (const auto& r : server.received()) EXPECT_EQ(r.header("Authorization"), "Bearer bad");
}

// A connection failure on server/discover does not end the handshake either; only a passed
// deadline or an interrupt does. The error therefore names initialize, the last request tried.
TEST_F(SessionTest, UnreachableServiceIsATransportFailure) {
  std::string origin;
  {
    // The server lives only for this block, leaving an origin that nothing serves any more.
    mcpServer gone;
    origin = gone.origin();
  }
  auto session = open(origin, "key-1");
  ASSERT_FALSE(session);
  const std::string prefix = R"(calling "initialize": sending "initialize": rejected by transport: Post ")" +
                             origin + "/mcp\": ";
  // Only the start is compared, since what follows is the transport's own wording of the failed
  // connection.
  EXPECT_TRUE(session.error().message().starts_with(prefix)) << session.error().message();
}

}  // namespace
}  // namespace tw::session
