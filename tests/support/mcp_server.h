// A scriptable protocol server for tests: Streamable HTTP on
// http://127.0.0.1:PORT/mcp (a port the system chose), answering each
// JSON-RPC method as the test says and recording everything it receives.
//
//   McpServer::Options options;
//   options.sessionId = "s1";
//   McpServer server(options);
//   server.on("tools/call", [](const Received&) {
//     return Reply::ok({{"structuredContent", {{"ok", true}}}});
//   });
//   ... run the client against server.origin() ...
//   EXPECT_EQ(server.methods(), (std::vector<std::string>{
//       "server/discover", "tools/call", "DELETE"}));
//
// Handlers run on the server's threads; what they capture must outlive the
// server or be safe to share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"

namespace tw::testing {

// One HTTP request that reached the server.
struct Received {
  std::string httpMethod;  // "POST", "DELETE", ...
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  json::Value message;  // the body as JSON; null when empty or not JSON

  // The first value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The JSON-RPC method; empty for a response of the client (or no JSON).
  std::string method() const;
  // message["params"], or null.
  json::Value params() const;
};

// One event of a reply stream, written before the response.
struct StreamEvent {
  // Written to the stream exactly as given when not empty.
  std::string text;
  // Otherwise this message is written as a "message" event,
  json::Value message;
  // with this "id" field when not empty.
  std::string id;
  // The message is a request to the client: the stream stops here until
  // the client has POSTed its answer (or the server is being destroyed).
  bool awaitAnswer = false;

  static StreamEvent raw(std::string text);
  static StreamEvent of(json::Value message, std::string id = "");
  static StreamEvent request(json::Value message, std::string id = "");
};

// How the server answers one request.
struct Reply {
  int status = 200;
  // The JSON-RPC response carries result, else error; for a request that
  // has neither, the body is empty.
  std::optional<json::Value> result;
  std::optional<json::Value> error;
  // Sends the response as a text/event-stream: events first, then the
  // response (as a "message" event with responseId as its "id" field),
  // unless respond is false.
  bool stream = false;
  std::vector<StreamEvent> events;
  bool respond = true;
  std::string responseId;
  // Closes the connection in the middle of the (chunked) body instead of
  // ending it, after the events; implies stream.
  bool cut = false;
  // After the events, writes this text again and again, never ending the
  // body, until the client goes away (or the server is being destroyed);
  // implies stream, and no response is written.
  std::string endless;
  // A raw body instead of the JSON-RPC response,
  std::optional<std::string> body;
  // sent in chunks without a Content-Length when set.
  bool chunked = false;
  // Replaces the content type ("application/json", "text/event-stream", or
  // "text/plain" for a raw body).
  std::string contentType;
  // Sent as Mcp-Session-Id; when empty, the server's sessionId option is.
  std::string sessionId;
  std::vector<std::pair<std::string, std::string>> headers;
  // Runs on the server's thread before anything is written, e.g. to wait
  // until the test lets it go on. It must return before the server is
  // destroyed.
  std::function<void()> before;

  static Reply ok(json::Value result);
  static Reply rpcError(int code, std::string message, json::Value data = nullptr);
  // A reply with a status and a raw body.
  static Reply http(int status, std::string body = "", std::string contentType = "text/plain");
};

using Handler = std::function<Reply(const Received&)>;

class McpServer {
 public:
  struct Options {
    // The default server/discover answer: a result listing these, or the
    // JSON-RPC error -32601 when empty.
    std::vector<std::string> discoverVersions = {"2026-07-28"};
    // The revision of the default initialize answer.
    std::string initializeVersion = "2025-11-25";
    // Sent as Mcp-Session-Id on every reply when not empty.
    std::string sessionId;
    // When above 1, each answer of the client is held until this many are
    // being received at once (or the server is being destroyed): answers
    // then arrive in groups of that size, and a client that sends more at
    // once shows it in peakAnswers().
    int holdAnswers = 0;
  };

  // Defaults, for methods without a handler: server/discover and
  // initialize as the options say; notifications 202 without a body;
  // "tools/list" {"tools": []}; "tools/call" a result whose structured
  // content echoes the call ({"arguments": ..., "name": ...}); DELETE 200;
  // the client's answers 202; anything else the JSON-RPC error -32601.
  explicit McpServer(Options options);
  McpServer();
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // "http://127.0.0.1:PORT"; the endpoint is origin() + "/mcp".
  std::string origin() const;

  // Answers every request with this JSON-RPC method (or "DELETE" for the
  // HTTP DELETE) with handler.
  void on(const std::string& method, Handler handler);

  // Everything received, in order of arrival.
  std::vector<Received> received() const;
  // For each request received: its JSON-RPC method, "response" for an
  // answer of the client, or the HTTP method when it is not a POST.
  std::vector<std::string> methods() const;
  // The last request with this JSON-RPC method (or "DELETE").
  std::optional<Received> last(const std::string& method) const;
  // The most answers of the client that were being received at the same
  // moment.
  int peakAnswers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::testing
