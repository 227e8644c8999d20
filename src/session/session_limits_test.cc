// The session's bounds in time: the deadline, the closing DELETE's own
// limit, an interrupt, and the bound of each answer to the service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "session/session.h"
#include "support/gate.h"
#include "support/session_fixture.h"

namespace tw::session {
namespace {

using testing::gate;

TEST_F(SessionTest, DeadlineDuringTheOperation) {
  // Long enough for the handshake before it on a busy machine.
  limits.Session = std::chrono::milliseconds(3000);
  mcpServer server(options("s1"));
  gate gate;
  server.on("tools/call", [&](const receivedRequest&) {
    reply r = reply::ok(parse(R"({"content":[]})"));
    r.Before = gate.waiter();
    return r;
  });
  auto session = open(server.origin(), "key-1");
  ASSERT_TRUE(session) << session.error().message();
  const auto output = (*session)->perform("status", json::jsonValue::object());
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), "context deadline exceeded");
  EXPECT_TRUE(output.error().is(errorKind::DeadlineExceeded));
  gate.open();
  session->reset();
  // The DELETE goes out although the deadline has passed.
  EXPECT_EQ(server.methods(), (methods{"server/discover", "tools/call", "DELETE"}));
}

TEST_F(SessionTest, DeadlineDuringTheHandshake) {
  // Long enough for the request to reach the server on a busy machine.
  limits.Session = std::chrono::milliseconds(2000);
  mcpServer server;
  gate gate;
  server.on("server/discover", [&](const receivedRequest&) {
    reply r = reply::rpcError(-32601, "method not found");
    r.Before = gate.waiter();
    return r;
  });
  auto session = open(server.origin(), "key-1");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "context deadline exceeded");
  gate.open();
  EXPECT_EQ(server.methods(), (methods{"server/discover"}));
}

TEST_F(SessionTest, CloseHasItsOwnLimit) {
  // Long enough for the DELETE to reach the server on a busy machine.
  limits.Close = std::chrono::milliseconds(2000);
  mcpServer server(options("s1"));
  gate gate;
  server.on("DELETE", [&](const receivedRequest&) {
    reply r = reply::http(200);
    r.Before = gate.waiter();
    return r;
  });
  const auto output = runOnce(server);  // returns although the DELETE is never answered
  EXPECT_TRUE(output);
  gate.open();
  EXPECT_EQ(server.methods(), (methods{"server/discover", "tools/call", "DELETE"}));
}

TEST_F(SessionTest, InterruptEndsTheCallAndClosesWithinItsBound) {
  // The DELETE is never answered: the session ends at the shorter bound
  // of an interrupted close, not at the ordinary one (which would outlast
  // the test's time limit).
  limits.Close = std::chrono::hours(1);
  signals::interrupt raised;
  interrupts = &raised;
  mcpServer server(options("s1"));
  gate gate;
  const auto held = [&](reply r) {
    r.Before = gate.waiter();
    return r;
  };
  server.on("tools/call", [&](const receivedRequest&) {
    raised.deliver(signals::interrupt::kInterrupted);
    return held(reply::ok(parse(R"({"content":[]})")));
  });
  server.on("DELETE", [&](const receivedRequest&) { return held(reply::http(200)); });
  auto session = open(server.origin(), "key-1");
  ASSERT_TRUE(session) << session.error().message();
  const auto output = (*session)->perform("status", json::jsonValue::object());
  ASSERT_FALSE(output);
  EXPECT_TRUE(output.error().is(errorKind::Interrupted)) << output.error().message();
  // Nothing more is sent but the DELETE.
  EXPECT_FALSE((*session)->perform("status", json::jsonValue::object()));
  session->reset();
  gate.open();
  EXPECT_EQ(server.methods(), (methods{"server/discover", "tools/call", "DELETE"}));
}

TEST_F(SessionTest, InterruptDuringTheCloseEndsItWithinItsBound) {
  // The interrupt comes while the ordinary close waits for the DELETE's
  // reply, which is held past the session's end: the close ends at the
  // interrupted bound instead of the ordinary one.
  limits.Close = std::chrono::hours(1);
  limits.CloseInterrupted = std::chrono::milliseconds(200);
  signals::interrupt raised;
  interrupts = &raised;
  std::atomic<bool> answered{false};
  mcpServer server(options("s1"));
  gate closed;
  server.on("DELETE", [&](const receivedRequest&) {
    reply r = reply::http(200);
    r.Before = [&, wait = closed.waiter()] {
      raised.deliver(signals::interrupt::kInterrupted);
      wait();
      answered = true;
    };
    return r;
  });
  {
    auto session = open(server.origin(), "key-1");
    ASSERT_TRUE(session) << session.error().message();
    const auto output = (*session)->perform("status", json::jsonValue::object());
    ASSERT_TRUE(output) << output.error().message();
  }
  EXPECT_FALSE(answered);
  closed.open();
  EXPECT_EQ(server.methods(), (methods{"server/discover", "tools/call", "DELETE"}));
}

// A service that never acknowledges the client's answers, here to a ping
// in the handshake's stream and another in the call's: each answer gives
// up at its own bound, so the handshake leaves the call its time and the
// call returns its result. Every answer still went out before its request
// returned.
TEST_F(SessionTest, UnacknowledgedAnswersEndAtTheirOwnBound) {
  limits.Answer = std::chrono::milliseconds(500);
  // Far beyond the answers' bound: waiting for an answer's acknowledgement
  // until the deadline would leave the call nothing.
  limits.Session = std::chrono::milliseconds(20000);
  auto o = options("s1");
  o.HoldAnswers = 100;  // never reached: no answer is ever acknowledged
  mcpServer server(o);
  const auto ping = [](int id) {
    return streamEvent::of({{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}});
  };
  server.on("server/discover", [&](const receivedRequest&) {
    reply r = stream({ping(7)}, true);
    r.Result = parse(R"({"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},)"
                     R"("serverInfo":{"name":"test-server","version":"0"}})");
    return r;
  });
  server.on("tools/call", [&](const receivedRequest&) {
    reply r = stream({ping(8)}, true);
    r.Result = parse(R"({"content":[],"structuredContent":{"done":true}})");
    return r;
  });
  const auto output = runOnce(server);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(json::compact(output->Value), R"({"done":true})");
  EXPECT_EQ(server.methods(),
            (methods{"server/discover", "response", "tools/call", "response", "DELETE"}));
  std::vector<std::string> answers;
  for (const auto& r : server.received())
    if (r.HTTPMethod == "POST" && r.method().empty()) answers.push_back(json::compact(r.Message));
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":7,"result":{}})",
                                               R"({"jsonrpc":"2.0","id":8,"result":{}})"}));
}

}  // namespace
}  // namespace tw::session
