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
struct ReplyRequest {
  std::string_view method;
  std::string_view url;
  std::optional<std::int64_t> id;
};

// What bounds the reading of a reply: size is the most bytes of a JSON
// body, of one line of a stream and of one event's data; the wait for room
// to queue an answer to a request of the service ends at end (the
// exchange's own limit) or at deadline (the session's), whichever is first.
struct ReplyLimits {
  std::size_t size = std::numeric_limits<std::size_t>::max();
  http::Clock::time_point deadline = http::Clock::time_point::max();
  http::Clock::time_point end = http::Clock::time_point::max();
};

// The protocol session as replies shape it: the identifier the service
// gave, and whether it has since reported the session unknown.
struct SessionState {
  std::string id;
  bool lost = false;
};

// Reads one reply through the head and body sinks it hands to the
// transport, then yields the message or the failure (without "calling %q").
//
// A refused reply (a status outside 2xx) is read up to 1 MiB in search of a
// JSON-RPC error. An accepted reply to a request is read as one JSON body
// ("application/json") or as a stream of server-sent events
// ("text/event-stream") up to the message that answers the request; the
// service's requests inside the stream go to the answerer as they arrive,
// and notifications and anything else are skipped. Past limits.size the
// reading stops with "reply from the service exceeds N MiB" (or KiB, or
// bytes), and a message is decoded with at most one JSON value per 16
// bytes of limits.size. The body of an accepted reply to a notification
// is not read.
//
// The first "Mcp-Session-Id" of an accepted reply becomes session.id; a
// different one later stops the reading and fails with "mismatching
// session IDs". A 404 without a JSON-RPC error in its body, once there is
// an identifier, marks the session lost.
class ReplyReader {
 public:
  // Queues the answer to a request of the service, waiting for room until
  // the given time at the latest; false when it could not be queued.
  using Answerer = std::function<bool(json::Value request, http::Clock::time_point until)>;

  // The reader keeps references to session and to what request names.
  ReplyReader(ReplyRequest request, ReplyLimits limits, SessionState& session,
              Answerer answerer = nullptr);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The sinks for the transport's exchange; they refer to this reader.
  http::HeadSink headSink();
  http::BodySink bodySink();

  // Once the exchange is over (sent is the transport's outcome): the
  // response to the request, null for an accepted notification, or why
  // there is none. Failures are ordered: the wait for room to answer
  // ending, the size limit, the transport's failure, the refusal, a
  // different session identifier, then what the body holds.
  Result<json::Value> finish(Result<http::Response> sent);

 private:
  enum class Mode { Skip, Collect, Stream };

  bool head(const http::Response& r);
  bool body(std::string_view piece);
  bool event(const sse::Event& event);
  Result<json::Value> message(const http::Response& r);
  Result<json::Value> streamedMessage();
  Error refusal(const http::Response& r);

  const ReplyRequest request_;
  const ReplyLimits limits_;
  SessionState& session_;
  const Answerer answerer_;

  Mode mode_ = Mode::Skip;
  bool refused_ = false;  // a status outside 2xx
  bool tooLarge_ = false;  // over the size limit
  bool deadlinePassed_ = false;  // while waiting to queue an answer
  bool timedOut_ = false;  // the exchange's limit, while waiting to queue an answer
  std::string body_;
  sse::Parser parser_;
  std::optional<json::Value> response_;
  std::optional<Error> unreadable_;
  std::optional<std::string> otherSessionId_;
};

}  // namespace tw::session
