// What the tests of the protocol client and of the session share: the
// "_meta" the client sends, the test server's options and replies, and the
// fixture that runs a toolSession against it, over loopback or played in
// process to a scripted client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "signals/interrupt.h"
#include "net/curl_client.h"
#include "os/env.h"
#include "session/session.h"
#include "support/mcp_server.h"
#include "support/fakes.h"

namespace tw::session {

using tw::testing::mcpServer;
using tw::testing::receivedRequest;
using tw::testing::reply;
using tw::testing::streamEvent;
using methods = std::vector<std::string>;

// The "_meta" of every request at revision 2026-07-28, with this build's
// version.
inline const std::string kMeta =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"tarnwick-cli","version":")" TARNWICK_VERSION
    R"("},)"
    R"("io.modelcontextprotocol/clientCapabilities":{"roots":{"listChanged":true}}})";

inline const std::vector<std::string> kNewest = {"2026-07-28"};

inline mcpServer::serverOptions options(std::string session, std::vector<std::string> discover = kNewest,
                                  std::string initialize = "2025-11-25") {
  mcpServer::serverOptions o;
  o.DiscoverVersions = std::move(discover);
  o.InitializeVersion = std::move(initialize);
  o.SessionID = std::move(session);
  return o;
}

inline json::jsonValue parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::jsonValue();
}

// A reply as a stream of these events, then the response unless respond is
// false.
inline reply stream(std::vector<streamEvent> events, bool respond) {
  reply r;
  r.Stream = true;
  r.Events = std::move(events);
  r.Respond = respond;
  return r;
}

class SessionTest : public ::testing::Test {
 protected:
  // Opens a session through the fixture's libcurl client, with its limits
  // and interrupt source.
  result<std::unique_ptr<toolSession>> open(const std::string& origin, const std::string& token) {
    return toolSession::open(origin + "/mcp", token, client, limits, interrupts);
  }
  // Opens a session with server: through the scripted client when the
  // server plays to it, through the libcurl one otherwise.
  result<std::unique_ptr<toolSession>> open(const mcpServer& server, const std::string& token) {
    if (!server.inProcess()) return open(server.origin(), token);
    return toolSession::open(server.origin() + "/mcp", token, scripted, limits, interrupts);
  }

  // Opens a session, performs one operation and closes the session.
  result<toolOutput> runOnce(mcpServer& server, const std::string& name = "add_rule",
                             const std::optional<json::jsonValue>& args = json::jsonValue::object()) {
    auto session = open(server, "key-1");
    if (!session) return std::unexpected(session.error());
    return (*session)->perform(name, args);
  }

  testing::mapEnvironment env;
  http::curlClient client{env, {}};
  // The client of servers played in process (mcpServer(options, scripted)).
  testing::scriptedClient scripted;
  sessionLimits limits;
  signals::interrupt* interrupts = nullptr;
};

}  // namespace tw::session
