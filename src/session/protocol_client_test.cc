#include "session/protocol_client.h"

#include <gtest/gtest.h>

#include <set>

#include "os/env.h"
#include "support/mcp_server.h"

namespace tw::session {
namespace {

using testing::McpServer;
using testing::Received;
using testing::Reply;
using testing::StreamEvent;
using namespace std::chrono_literals;

// A stream of more requests than the workers and their queue take at once,
// none of whose answers the service ever acknowledges: the reader's wait
// for room in the queue ends at the exchange's own limit, although the
// answers in flight and the deadline would keep it waiting longer, and the
// call fails as an exchange does at its limit. The request it waited with
// is never answered; those queued before it are.
TEST(ProtocolClientTest, WaitForAnswerRoomEndsAtTheExchangeLimit) {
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
  MapEnvironment env;
  http::Client client(env, http::ClientOptions{0ms, nullptr});
  ClientTransport transport(client);
  Limits limits;
  limits.http = 500ms;
  limits.answer = 1000ms;
  const std::string endpoint = server.origin() + "/mcp";
  ProtocolClient protocol(transport, endpoint, http::Clock::now() + 30s, limits);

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
