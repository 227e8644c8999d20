// The reading of the reply to one message POSTed to the protocol endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "net/http.h"
#include "text/error.h"
#include "text/sse.h"

namespace tw::session {

// The message a reply is read for: a request (with its identifier) or a
// notification (without one). method and url name it in errors and must
// outlive the reader.
struct replyRequest {
  std::string_view Method;
  std::string_view URL;
  std::optional<std::int64_t> ID;
};

// What bounds the reading of a reply: size is the most bytes of a JSON
// body, of one line of a stream and of one event's data; the wait for room
// to queue an answer to a request of the service ends at end (the
// exchange's own limit) or at deadline (the session's), whichever is first.
struct replyLimits {
  std::size_t Size = std::numeric_limits<std::size_t>::max();
  http::clock::time_point Deadline = http::clock::time_point::max();
  http::clock::time_point End = http::clock::time_point::max();
};

// The protocol session as replies shape it: the identifier the service
// gave, and whether it has since reported the session unknown.
struct sessionState {
  std::string ID;
  bool Lost = false;
};

// Reads one reply through the head and body sinks it hands to the
// transport, then yields the message or the failure (without "calling %q").
//
// A refused reply (a status outside 2xx) is read up to 1 MiB in search of a
// JSON-RPC error. An accepted reply to a request is read as one JSON body
// ("application/json") or as a stream of server-sent events
// ("text/event-stream") up to the message that answers the request; the
// service's requests inside the stream go to the answerer as they arrive,
// and notifications and anything else are skipped. Past limits.Size the
// reading stops with "reply from the service exceeds N MiB" (or KiB, or
// bytes), and a message is decoded with at most one JSON value per 16
// bytes of limits.Size. The body of an accepted reply to a notification
// is not read.
//
// The first "Mcp-Session-Id" of an accepted reply becomes session.ID; a
// different one later stops the reading and fails with "mismatching
// session IDs". A 404 without a JSON-RPC error in its body, once there is
// an identifier, marks the session lost.
class replyReader {
 public:
  // Queues the answer to a request of the service, waiting for room until
  // the given time at the latest; false when it could not be queued.
  using requestAnswerer = std::function<bool(json::jsonValue request, http::clock::time_point until)>;

  // The reader keeps references to session and to what request names.
  replyReader(replyRequest request, replyLimits limits, sessionState& session,
              requestAnswerer answerer = nullptr);
  replyReader(const replyReader&) = delete;
  replyReader& operator=(const replyReader&) = delete;

  // The sinks for the transport's exchange; they refer to this reader.
  http::headSink headSink();
  http::bodySink bodySink();

  // Once the exchange is over (sent is the transport's outcome): the
  // response to the request, null for an accepted notification, or why
  // there is none. Failures are ordered: the wait for room to answer
  // ending, the size limit, the transport's failure, the refusal, a
  // different session identifier, then what the body holds.
  result<json::jsonValue> finish(result<http::response> sent);

 private:
  enum class mode { Skip, Collect, Stream };

  bool head(const http::response& r);
  bool body(std::string_view piece);
  bool event(const sse::event& event);
  result<json::jsonValue> message(const http::response& r);
  result<json::jsonValue> streamedMessage();
  error refusal(const http::response& r);

  const replyRequest request_;
  const replyLimits limits_;
  sessionState& session_;
  const requestAnswerer answerer_;

  mode mode_ = mode::Skip;
  bool refused_ = false;  // a status outside 2xx
  bool tooLarge_ = false;  // over the size limit
  bool deadlinePassed_ = false;  // while waiting to queue an answer
  bool timedOut_ = false;  // the exchange's limit, while waiting to queue an answer
  std::string body_;
  sse::parser parser_;
  std::optional<json::jsonValue> response_;
  std::optional<error> unreadable_;
  std::optional<std::string> otherSessionID_;
};

}  // namespace tw::session
