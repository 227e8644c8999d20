// What the tests of the protocol client and of the session share: the
// "_meta" the client sends, the test server's options and replies, and the
// fixture that runs a Session against it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "interrupt/interrupt.h"
#include "net/http.h"
#include "os/env.h"
#include "session/session.h"
#include "support/mcp_server.h"

namespace tw::session {

using tw::testing::McpServer;
using tw::testing::Received;
using tw::testing::Reply;
using tw::testing::StreamEvent;
using Methods = std::vector<std::string>;

// The "_meta" of every request at revision 2026-07-28, with this build's
// version.
inline const std::string kMeta =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"tarnwick-cli","version":")" TARNWICK_VERSION
    R"("},)"
    R"("io.modelcontextprotocol/clientCapabilities":{"roots":{"listChanged":true}}})";

inline const std::vector<std::string> kNewest = {"2026-07-28"};

inline McpServer::Options options(std::string session, std::vector<std::string> discover = kNewest,
                                  std::string initialize = "2025-11-25") {
  McpServer::Options o;
  o.discoverVersions = std::move(discover);
  o.initializeVersion = std::move(initialize);
  o.sessionId = std::move(session);
  return o;
}

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A reply as a stream of these events, then the response unless respond is
// false.
inline Reply stream(std::vector<StreamEvent> events, bool respond) {
  Reply r;
  r.stream = true;
  r.events = std::move(events);
  r.respond = respond;
  return r;
}

class SessionTest : public ::testing::Test {
 protected:
  // Opens a session through the fixture's client, with its limits and
  // interrupt source.
  Result<std::unique_ptr<Session>> open(const std::string& origin, const std::string& token) {
    return Session::open(origin, token, client, limits, interrupts);
  }

  // Opens a session, performs one operation and closes the session.
  Result<toolOutput> runOnce(McpServer& server, const std::string& name = "add_rule",
                             const std::optional<json::Value>& args = json::Value::object()) {
    auto session = open(server.origin(), "key-1");
    if (!session) return std::unexpected(session.error());
    return (*session)->perform(name, args);
  }

  MapEnvironment env;
  http::CurlClient client{env, {}};
  Limits limits;
  Interrupt* interrupts = nullptr;
};

}  // namespace tw::session
