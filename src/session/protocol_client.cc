#include "session/protocol_client.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "json/json_member.h"
#include "net/sse.h"
#include "session/client_answers.h"
#include "session/header_annotations.h"
#include "text/quote.h"

namespace tw::session {
namespace {

// How much of a refused reply is read in search of a JSON-RPC error.
constexpr std::size_t kErrorBodyLimit = 1 << 20;

constexpr std::string_view kProtocolVersionMeta = "io.modelcontextprotocol/protocolVersion";

bool success(int status) { return status >= 200 && status < 300; }

Error sendingError(std::string_view method, Error cause) {
  return Error::wrap("sending " + quote(method) + ": ", std::move(cause));
}

Error rejectedError(Error cause) { return Error::wrap("rejected by transport: ", std::move(cause)); }

Error deadlineError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

// The failure of an exchange that produced no reply.
Error exchangeError(std::string_view method, Error cause) {
  if (cause.is(ErrorKind::DeadlineExceeded)) return deadlineError();
  if (cause.is(ErrorKind::Interrupted)) return cause;
  // A request that must not be carried out twice was not sent again.
  if (cause.is(ErrorKind::NoReply))
    return Error("connection closed before a reply; the operation may or may not have been "
                 "carried out",
                 ErrorKind::NoReply);
  return sendingError(method, rejectedError(std::move(cause)));
}

Error interruptedError() { return Error("interrupted", ErrorKind::Interrupted); }

// The message of the JSON-RPC error response that body holds, if it holds
// one.
std::optional<std::string> rpcErrorMessage(const std::string& body) {
  const auto message = json::parse(body);
  if (!message || !message->is_object()) return std::nullopt;
  const auto error = message->find("error");
  if (error == message->end() || !error->is_object()) return std::nullopt;
  // An error without a message of its own tells nothing beyond the status.
  const auto text = error->find("message");
  if (text == error->end() || !text->is_string() || text->get_ref<const std::string&>().empty())
    return std::nullopt;
  return text->get<std::string>();
}

bool isResponseTo(const json::Value& message, std::int64_t id) {
  if (!message.is_object() || message.contains("method")) return false;
  const auto it = message.find("id");
  return it != message.end() && it->is_number() &&
         it->get<double>() == static_cast<double>(id);
}

bool isRequest(const json::Value& message) {
  if (!message.is_object()) return false;
  const auto method = message.find("method");
  const auto id = message.find("id");
  return method != message.end() && method->is_string() && id != message.end() &&
         !id->is_null();
}

bool stopAtHead(const http::Response&) { return false; }

// A size as "16 MiB", "64 KiB" or "1000 bytes", whichever is exact.
std::string sizeText(std::size_t n) {
  if (n != 0 && n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n != 0 && n % (1 << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

Error tooLargeError(std::size_t limit) {
  return Error("reply from the service exceeds " + sizeText(limit));
}

// A reply's message decoded with at most one JSON value per 16 bytes of
// the reply limit: a decoded value takes several times the memory of its
// text, and a text of nothing but tiny values would otherwise take many
// times the limit. Real replies hold far fewer values than that.
Result<json::Value> parseReply(std::string_view text, std::size_t limit) {
  json::ReadOptions options;
  options.maxValues = std::max<std::size_t>(limit / 16, 1);
  auto parsed = json::parse(text, options);
  if (!parsed && parsed.error().is(ErrorKind::TooManyValues))
    return fail("reply from the service exceeds " + std::to_string(options.maxValues) +
                " JSON values");
  return parsed;
}

// Whether a Content-Length header announces more than limit bytes.
bool announcesMore(const http::Response& r, std::size_t limit) {
  const auto length = r.header("Content-Length");
  if (!length) return false;
  unsigned long long n = 0;
  const char* end = length->data() + length->size();
  const auto [p, ec] = std::from_chars(length->data(), end, n);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && p == end && n > limit;
}

}  // namespace

Error callingError(std::string_view method, Error cause) {
  return Error::wrap("calling " + quote(method) + ": ", std::move(cause));
}

// What has come back so far for one POST.
struct ProtocolClient::Reply {
  enum class Mode { Skip, Collect, Stream };
  explicit Reply(std::size_t limit) : parser(limit) {}

  Mode mode = Mode::Skip;
  bool refused = false;  // a status outside 2xx
  bool tooLarge = false;  // over the reply limit
  bool deadlinePassed = false;  // while waiting to queue an answer
  bool timedOut = false;  // the exchange's limit, while waiting to queue an answer
  std::string body;
  sse::Parser parser;
  std::optional<json::Value> response;
  std::optional<Error> unreadable;
  std::optional<std::string> otherSessionId;

  // Judges the status and headers: keeps the session identifier, and
  // decides how the body is read. Returns false when the body is not read.
  bool head(const http::Response& r, std::string& sessionId) {
    if (!success(r.status)) {
      refused = true;
      mode = Mode::Collect;
      return true;
    }
    if (const auto id = r.header("Mcp-Session-Id"); id && !id->empty()) {
      if (sessionId.empty()) {
        sessionId = *id;
      } else if (*id != sessionId) {
        otherSessionId = *id;
        return false;
      }
    }
    return true;
  }
};

ProtocolClient::ProtocolClient(const Transport& transport, std::string endpoint,
                               http::Clock::time_point deadline, const Limits& limits,
                               const Interrupt* interrupt)
    : transport_(transport),
      endpoint_(std::move(endpoint)),
      deadline_(deadline),
      exchangeLimit_(limits.http),
      answerLimit_(limits.answer),
      replyLimit_(limits.reply),
      interrupt_(interrupt) {}

// The answer workers are joined by their own destructor: an answer still
// being sent ends by its own bound.
ProtocolClient::~ProtocolClient() = default;

http::Request ProtocolClient::post(const json::Value& message) const {
  http::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
  std::string version = revision_;
  const json::Value* params = json::memberOf(message, "params");
  if (params)
    if (const json::Value* meta = json::memberOf(*params, "_meta"))
      if (const json::Value* v = json::memberOf(*meta, kProtocolVersionMeta); v && v->is_string())
        version = v->get<std::string>();
  if (!version.empty()) request.headers.push_back({"Mcp-Protocol-Version", version});
  if (!sessionId_.empty()) request.headers.push_back({"Mcp-Session-Id", sessionId_});
  const json::Value* method = json::memberOf(message, "method");
  if (method && method->is_string() && version >= kLatestRevision) {
    const auto& name = method->get_ref<const std::string&>();
    request.headers.push_back({"Mcp-Method", name});
    if (name == "tools/call" && params)
      if (const json::Value* tool = json::memberOf(*params, "name"); tool && tool->is_string())
        request.headers.push_back({"Mcp-Name", headerValue(tool->get_ref<const std::string&>())});
  }
  request.body = json::compact(message);
  request.interrupt = interrupt_;
  return request;
}

Error ProtocolClient::statusError(std::string_view method, const http::Response& response,
                                  const std::string& body) {
  const int status = response.status;
  Error phrase{std::string(http::reasonPhrase(status))};
  if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504)
    return rejectedError(sendingError(method, std::move(phrase)));
  if (const auto message = rpcErrorMessage(body))
    return sendingError(method, Error::wrap(*message + ": ", rejectedError(std::move(phrase))));
  if (status == 404 && !sessionId_.empty()) {
    sessionLost_ = true;
    return sendingError(method,
                        Error::wrap("failed to connect (session ID: " + sessionId_ + "): ",
                                    Error("session not found", ErrorKind::SessionNotFound)));
  }
  return sendingError(method, std::move(phrase));
}

CallResult<json::Value> ProtocolClient::call(const std::string& method,
                                             const json::Value& params) {
  const auto failure = [&](Error cause) {
    if (cause.is(ErrorKind::DeadlineExceeded)) return std::unexpected(CallFailure{cause, {}});
    return std::unexpected(CallFailure{callingError(method, std::move(cause)), {}});
  };
  if (interrupted()) return failure(interruptedError());
  const std::int64_t id = nextId_++;
  json::Value message = json::Value::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  if (!params.is_null()) message["params"] = params;
  http::Request request = post(message);
  message = nullptr;
  // A tool call changes things at the service: sent at most once.
  request.repeatable = method != "tools/call";
  // Where this exchange ends at the latest: the transport's client gives up
  // at its own limit, but cannot while the stream reader below waits for
  // room to queue an answer, so that wait ends here.
  const http::Clock::time_point exchangeEnd =
      std::min(deadline_, http::Clock::now() + exchangeLimit_);

  Reply reply(replyLimit_);
  const auto onEvent = [&](const sse::Event& event) {
    // Events without data (such as a first event that only carries an
    // identifier) hold no message.
    if (event.type != "message" || event.data.empty()) return true;
    auto incoming = parseReply(event.data, replyLimit_);
    if (!incoming) {
      reply.unreadable = std::move(incoming.error());
      return false;
    }
    if (isResponseTo(*incoming, id)) {
      reply.response = std::move(*incoming);
      return false;
    }
    if (isRequest(*incoming) && !answer(std::move(*incoming), exchangeEnd)) {
      // The wait for room ended at the exchange's limit or the deadline
      // (or no worker could be started at all).
      const bool limitPassed = exchangeEnd < deadline_ && http::Clock::now() >= exchangeEnd;
      (limitPassed ? reply.timedOut : reply.deadlinePassed) = true;
      return false;
    }
    return true;  // notifications and anything else are ignored
  };
  const auto onHead = [&](const http::Response& r) {
    if (!reply.head(r, sessionId_)) return false;
    if (reply.refused) return true;
    const std::string type = r.mediaType();
    if (type == "application/json") {
      if (announcesMore(r, replyLimit_)) {
        reply.tooLarge = true;
        return false;
      }
      reply.mode = Reply::Mode::Collect;
    } else if (type == "text/event-stream") reply.mode = Reply::Mode::Stream;
    else return false;
    return true;
  };
  const auto onBody = [&](std::string_view piece) {
    switch (reply.mode) {
      case Reply::Mode::Collect:
        if (reply.refused && reply.body.size() + piece.size() > kErrorBodyLimit) return false;
        if (reply.body.size() + piece.size() > replyLimit_) {
          reply.tooLarge = true;
          return false;
        }
        reply.body.append(piece);
        return true;
      case Reply::Mode::Stream:
        if (reply.parser.feed(piece, onEvent)) return true;
        reply.tooLarge = reply.parser.tooLarge();
        return false;
      case Reply::Mode::Skip:
        break;
    }
    return false;
  };

  auto sent = transport_.roundTrip(std::move(request), onBody, onHead, deadline_);
  // Every answer goes out before the request returns, each within its own
  // bound; past the deadline the ones not yet sent are dropped, as the
  // request fails anyway.
  (void)answers_.drain(deadline_);
  if (reply.deadlinePassed) return failure(deadlineError());
  if (reply.timedOut) return failure(exchangeError(method, http::readTimeoutError("POST", endpoint_)));
  if (reply.tooLarge) return failure(tooLargeError(replyLimit_));
  if (!sent) return failure(exchangeError(method, std::move(sent.error())));
  if (reply.refused) return failure(statusError(method, *sent, reply.body));
  if (reply.otherSessionId)
    return failure(Error("mismatching session IDs " + quote(sessionId_) + " and " +
                         quote(*reply.otherSessionId)));

  json::Value response;
  const std::string type = sent->mediaType();
  if (type == "application/json") {
    auto parsed = parseReply(reply.body, replyLimit_);
    if (!parsed) return failure(std::move(parsed.error()));
    if (!isResponseTo(*parsed, id)) return failure(Error("request terminated without response"));
    response = std::move(*parsed);
  } else if (type == "text/event-stream") {
    if (reply.unreadable) return failure(std::move(*reply.unreadable));
    if (!reply.response) {
      if (reply.parser.lastEventId().empty())
        return failure(Error("request terminated without response"));
      return failure(sendingError(
          method, Error::wrap("failed to reconnect (session ID: " + sessionId_ + "): ",
                              Error("connection aborted after 0 attempts"))));
    }
    response = std::move(*reply.response);
  } else {
    return failure(sendingError(method, Error("unsupported content type " + quote(type))));
  }

  if (const auto error = response.find("error"); error != response.end() && !error->is_null()) {
    if (!error->is_object())
      return failure(Error("json: cannot unmarshal " + std::string(json::typeName(*error)) +
                           " into \"error\" of type object"));
    RpcError rpc;
    if (const json::Value* code = json::memberOf(*error, "code"); code && code->is_number())
      rpc.code = code->get<double>();
    if (const json::Value* text = json::memberOf(*error, "message"); text && text->is_string())
      rpc.message = text->get<std::string>();
    if (const json::Value* data = json::memberOf(*error, "data")) rpc.data = *data;
    // An error that brings no message is named by its code instead of
    // leaving the line without a cause.
    const std::string text =
        !rpc.message.empty() ? rpc.message : "JSON-RPC error " + json::formatNumber(rpc.code);
    return std::unexpected(CallFailure{callingError(method, Error(text)), std::move(rpc)});
  }
  const auto result = response.find("result");
  return result == response.end() ? json::Value(nullptr) : std::move(*result);
}

Status ProtocolClient::notify(const std::string& method, const json::Value& params) {
  if (interrupted()) return fail(interruptedError());
  json::Value message = json::Value::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  if (!params.is_null()) message["params"] = params;

  Reply reply(replyLimit_);
  const auto onHead = [&](const http::Response& r) {
    // An accepted notification's body is not read.
    return reply.head(r, sessionId_) && reply.refused;
  };
  const auto onBody = [&](std::string_view piece) {
    if (reply.body.size() + piece.size() > kErrorBodyLimit) return false;
    reply.body.append(piece);
    return true;
  };
  auto sent = transport_.roundTrip(post(message), onBody, onHead, deadline_);
  if (!sent) return fail(exchangeError(method, std::move(sent.error())));
  if (reply.refused) return fail(statusError(method, *sent, reply.body));
  if (reply.otherSessionId)
    return fail("mismatching session IDs " + quote(sessionId_) + " and " +
                quote(*reply.otherSessionId));
  return {};
}

bool ProtocolClient::answer(json::Value request, http::Clock::time_point waitUntil) {
  // The identifier, which may be as large as a reply, moves from the
  // request into the response instead of being copied; request and
  // response are both gone before the wait for room in the queue, which
  // holds only the text of the answer.
  json::Value id = std::exchange(request["id"], json::Value(0));
  json::Value response = responseTo(request);
  request = nullptr;
  response["id"] = std::move(id);
  http::Request post = this->post(response);
  response = nullptr;
  // The service may act on an answer (a confirmation, say): sent at most
  // once.
  post.repeatable = false;
  // The service may hold the rest of the stream until it has the answer, so
  // the answer travels on a connection of its own while the stream is read.
  // Workers keep their connections from one answer to the next. An answer
  // waits for the service's acknowledgement only so long.
  return answers_.post(
      [this, post = std::move(post)]() mutable {
        const auto end = std::min(deadline_, http::Clock::now() + answerLimit_);
        (void)transport_.roundTrip(std::move(post), nullptr, stopAtHead, end);
      },
      waitUntil);
}

void ProtocolClient::close(std::chrono::milliseconds limit) {
  (void)answers_.drain(deadline_);
  if (sessionId_.empty() || sessionLost_) return;
  http::Request request;
  request.method = "DELETE";
  request.url = endpoint_;
  if (!revision_.empty()) request.headers.push_back({"Mcp-Protocol-Version", revision_});
  request.headers.push_back({"Mcp-Session-Id", sessionId_});
  (void)transport_.roundTrip(request, nullptr, stopAtHead, http::Clock::now() + limit);
  sessionId_.clear();
}

}  // namespace tw::session
