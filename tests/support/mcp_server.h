// A scriptable protocol server for tests: Streamable HTTP on
// http://127.0.0.1:PORT/mcp (a port the system chose), answering each
// JSON-RPC method as the test says and recording everything it receives.
//
//   mcpServer::serverOptions options;
//   options.SessionID = "s1";
//   mcpServer server(options);
//   server.on("tools/call", [](const receivedRequest&) {
//     return reply::ok({{"structuredContent", {{"ok", true}}}});
//   });
//   ... run the client against server.origin() ...
//   EXPECT_EQ(server.methods(), (std::vector<std::string>{
//       "server/discover", "tools/call", "DELETE"}));
//
// Handlers run on the server's threads; what they capture must outlive the
// server or be safe to share.
//
// Where the rule under test is about how replies are read rather than
// about the network, the same server plays to a scriptedClient in the
// test's own process instead, every exchange answered as it comes:
//
//   scriptedClient client;
//   mcpServer server(options, client);
//   ... run the client code against client and server.origin() ...
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "support/fakes.h"

namespace tw::testing {

// One HTTP request that reached the server.
struct receivedRequest {
  std::string HTTPMethod;  // "POST", "DELETE", ...
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  json::jsonValue Message;  // the body as JSON; null when empty or not JSON

  // The first value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The JSON-RPC method; empty for a response of the client (or no JSON).
  std::string method() const;
  // message["params"], or null.
  json::jsonValue params() const;
};

// One event of a reply stream, written before the response.
struct streamEvent {
  // Written to the stream exactly as given when not empty.
  std::string Text;
  // Otherwise this message is written as a "message" event,
  json::jsonValue Message;
  // with this "id" field when not empty.
  std::string ID;
  // The message is a request to the client: the stream stops here until
  // the client has POSTed its answer (or the server is being destroyed).
  bool AwaitAnswer = false;

  static streamEvent raw(std::string Text);
  static streamEvent of(json::jsonValue Message, std::string ID = "");
  static streamEvent request(json::jsonValue Message, std::string ID = "");
};

// How the server answers one request.
struct reply {
  int Status = 200;
  // The JSON-RPC response carries result, else error; for a request that
  // has neither, the body is empty.
  std::optional<json::jsonValue> Result;
  std::optional<json::jsonValue> Error;
  // Sends the response as a text/event-stream: events first, then the
  // response (as a "message" event with responseID as its "id" field),
  // unless respond is false.
  bool Stream = false;
  std::vector<streamEvent> Events;
  bool Respond = true;
  std::string ResponseID;
  // Closes the connection in the middle of the (chunked) body instead of
  // ending it, after the events; implies stream.
  bool Cut = false;
  // After the events, writes this text again and again, never ending the
  // body, until the client goes away (or the server is being destroyed);
  // implies stream, and no response is written.
  std::string Endless;
  // A raw body instead of the JSON-RPC response,
  std::optional<std::string> Body;
  // sent in chunks without a Content-Length when set.
  bool Chunked = false;
  // Replaces the content type ("application/json", "text/event-stream", or
  // "text/plain" for a raw body).
  std::string ContentType;
  // Sent as Mcp-Session-Id; when empty, the server's sessionID option is.
  std::string SessionID;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Runs on the server's thread before anything is written, e.g. to wait
  // until the test lets it go on. It must return before the server is
  // destroyed.
  std::function<void()> Before;

  static reply ok(json::jsonValue Result);
  static reply rpcError(int code, std::string message, json::jsonValue data = nullptr);
  // A reply with a status and a raw body.
  static reply http(int Status, std::string Body = "", std::string ContentType = "text/plain");
};

using requestHandler = std::function<reply(const receivedRequest&)>;

class mcpServer {
 public:
  struct serverOptions {
    // The default server/discover answer: a result listing these, or the
    // JSON-RPC error -32601 when empty.
    std::vector<std::string> DiscoverVersions = {"2026-07-28"};
    // The revision of the default initialize answer.
    std::string InitializeVersion = "2025-11-25";
    // Sent as Mcp-Session-Id on every reply when not empty.
    std::string SessionID;
    // When above 1, each answer of the client is held until this many are
    // being received at once (or the server is being destroyed): answers
    // then arrive in groups of that size, and a client that sends more at
    // once shows it in peakAnswers().
    int HoldAnswers = 0;
  };

  // Defaults, for methods without a handler: server/discover and
  // initialize as the options say; notifications 202 without a body;
  // "tools/list" {"tools": []}; "tools/call" a result whose structured
  // content echoes the call ({"arguments": ..., "name": ...}); DELETE 200;
  // the client's answers 202; anything else the JSON-RPC error -32601.
  explicit mcpServer(serverOptions options);
  mcpServer();
  // Listens nowhere: answers client's exchanges instead (whatever their
  // URL; requests other than POST and DELETE get a 404), on the threads
  // that make them, until the server goes away (one such server per client
  // at a time). Handlers run there; a reply's Before too. A reply's Cut
  // fails the exchange as a body cut off does.
  mcpServer(serverOptions options, scriptedClient& client);
  ~mcpServer();
  mcpServer(const mcpServer&) = delete;
  mcpServer& operator=(const mcpServer&) = delete;

  // "http://127.0.0.1:PORT"; the endpoint is origin() + "/mcp". Played in
  // process, "http://127.0.0.1:1", where nothing is ever sent.
  std::string origin() const;
  // Whether the server plays to a scriptedClient.
  bool inProcess() const;

  // Answers every request with this JSON-RPC method (or "DELETE" for the
  // HTTP DELETE) with handler.
  void on(const std::string& method, requestHandler handler);

  // Everything received, in order of arrival.
  std::vector<receivedRequest> received() const;
  // For each request received: its JSON-RPC method, "response" for an
  // answer of the client, or the HTTP method when it is not a POST.
  std::vector<std::string> methods() const;
  // The last request with this JSON-RPC method (or "DELETE").
  std::optional<receivedRequest> last(const std::string& method) const;
  // The most answers of the client that were being received at the same
  // moment.
  int peakAnswers() const;

 private:
  struct implState;
  std::unique_ptr<implState> impl_;
};

}  // namespace tw::testing
