// The client side of the Model Context Protocol over Streamable HTTP:
// JSON-RPC 2.0 messages POSTed one by one to the endpoint, replies read as a
// JSON body or as a stream of server-sent events, requests of the service
// inside a stream answered by background workers, and the closing DELETE.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "signals/interrupt.h"
#include "json/json.h"
#include "net/http.h"
#include "session/answer_workers.h"
#include "session/limits.h"
#include "session/reply_reader.h"
#include "text/error.h"

namespace tw::session {

// The newest revision of the protocol that the client speaks.
inline constexpr std::string_view kLatestRevision = "2026-07-28";

// The service's JSON-RPC error answer to a request.
struct rpcError {
  double Code = 0;
  std::string Message;
  json::jsonValue Data;
};

// A failed request. error is what the user is shown: "calling %q: %w", or
// "context deadline exceeded" alone once the deadline has passed. rpc is
// set when the cause is the service's JSON-RPC error answer. A "tools/call"
// request and the answers to the service's requests are never sent twice:
// when the connection closes before a reply and libcurl would have sent it
// again, the request fails with "calling %q: connection closed before a
// reply; the operation may or may not have been carried out".
struct failedCall {
  error Error;
  std::optional<rpcError> RPC;
};

template <class T>
using callResult = std::expected<T, failedCall>;

// "calling %q: %w" with the method name.
error callingError(std::string_view method, error cause);

// Threads that answer the service's requests inside a reply stream, and
// how many such requests may wait for one.
inline constexpr std::size_t kAnswerWorkers = 2;
inline constexpr std::size_t kAnswerQueue = 2;

// One protocol session. Messages are sent one at a time by the owner's
// thread; answers to the service's requests are sent by at most
// kAnswerWorkers background workers (reading of the stream waits while
// kAnswerQueue answers are waiting for them, until the exchange's own
// limit at the latest), and every answer is sent before the request that
// carried them returns. Each answer ends once the service has acknowledged
// it, or at limits.Answer after it started, or at the deadline: a service
// that never acknowledges delays a result by that bound per answer.
//
// A reply is read up to limits.Reply bytes: the body of a JSON reply, one
// line or one event's data of a stream. Past it the request fails with
// "reply from the service exceeds N MiB" (or KiB, or bytes).
//
// Headers of every POST: "Content-Type" and "Accept"; "Mcp-Protocol-Version"
// with the revision named in the message's params "_meta"
// ("io.modelcontextprotocol/protocolVersion"), else the negotiated one
// when there is one; "Mcp-Session-Id" once the service has given one;
// "Mcp-Method" on requests and notifications at revision 2026-07-28 or
// later, and "Mcp-Name" with the tool name on their "tools/call" requests
// (a name that is not plain visible ASCII as "=?base64?...?=").
class protocolClient {
 public:
  // Every exchange before close() goes through client and ends at deadline
  // at the latest, and at client.timeout() after it started (a limit this
  // client keeps while it waits inside a reply). Of limits, answer and
  // reply are used. When interrupt is raised, the
  // exchange under way ends and every later request fails at once with
  // "interrupted" (errorKind::Interrupted); close() still sends its DELETE.
  protocolClient(http::httpClient& client, std::string endpoint,
                 http::clock::time_point deadline, const sessionLimits& limits = {},
                 const signals::interrupt* interrupt = nullptr);
  ~protocolClient();
  protocolClient(const protocolClient&) = delete;
  protocolClient& operator=(const protocolClient&) = delete;

  // Sends a request (without "params" when params is null) and returns the
  // result of its response.
  callResult<json::jsonValue> call(const std::string& method, const json::jsonValue& params);

  // Sends a notification; any 2xx reply accepts it and its body is ignored.
  // A failure is reported by its cause alone, without "calling %q".
  status notify(const std::string& method, const json::jsonValue& params);

  // Ends the session with a DELETE bounded by limit alone, when the service
  // gave the session an identifier and has not since reported it unknown;
  // once the interrupt is raised (before or during the DELETE), by
  // interruptedLimit from then on as well. The reply and any failure are
  // ignored.
  void close(std::chrono::milliseconds limit, std::chrono::milliseconds interruptedLimit);

  // Whether the interrupt this client watches was raised.
  bool interrupted() const { return interrupt_ && interrupt_->raised(); }

  // The negotiated revision, sent as "Mcp-Protocol-Version" from now on.
  void setRevision(std::string revision) { revision_ = std::move(revision); }
  const std::string& revision() const { return revision_; }
  const std::string& sessionID() const { return session_.ID; }

 private:
  http::request post(const json::jsonValue& message) const;
  bool answer(json::jsonValue request, http::clock::time_point waitUntil);

  http::httpClient& client_;
  const std::string endpoint_;
  const http::clock::time_point deadline_;
  const std::chrono::milliseconds exchangeLimit_;
  const std::chrono::milliseconds answerLimit_;
  const std::size_t replyLimit_;
  std::int64_t nextID_ = 1;
  std::string revision_;
  sessionState session_;
  const signals::interrupt* const interrupt_;
  answerWorkers answers_{kAnswerWorkers, kAnswerQueue};
};

}  // namespace tw::session
