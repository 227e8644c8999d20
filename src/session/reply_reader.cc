#include "session/reply_reader.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "text/quote.h"

namespace tw::session {
namespace {

// How much of a refused reply is read in search of a JSON-RPC error.
constexpr std::size_t kErrorBodyLimit = 1 << 20;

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

ReplyReader::ReplyReader(ReplyRequest request, ReplyLimits limits, SessionState& session,
                         Answerer answerer)
    : request_(request),
      limits_(limits),
      session_(session),
      answerer_(std::move(answerer)),
      parser_(limits.size) {}

http::HeadSink ReplyReader::headSink() {
  return [this](const http::Response& r) { return head(r); };
}

http::BodySink ReplyReader::bodySink() {
  return [this](std::string_view piece) { return body(piece); };
}

// Judges the status and headers: keeps the session identifier, and
// decides how the body is read. Returns false when the body is not read.
bool ReplyReader::head(const http::Response& r) {
  if (!success(r.status)) {
    refused_ = true;
    mode_ = Mode::Collect;
    return true;
  }
  if (const auto id = r.header("Mcp-Session-Id"); id && !id->empty()) {
    if (session_.id.empty()) {
      session_.id = *id;
    } else if (*id != session_.id) {
      otherSessionId_ = *id;
      return false;
    }
  }
  // An accepted notification's body is not read.
  if (!request_.id) return false;
  const std::string type = r.mediaType();
  if (type == "application/json") {
    if (announcesMore(r, limits_.size)) {
      tooLarge_ = true;
      return false;
    }
    mode_ = Mode::Collect;
  } else if (type == "text/event-stream") mode_ = Mode::Stream;
  else return false;
  return true;
}

bool ReplyReader::body(std::string_view piece) {
  switch (mode_) {
    case Mode::Collect:
      if (refused_ && body_.size() + piece.size() > kErrorBodyLimit) return false;
      if (body_.size() + piece.size() > limits_.size) {
        tooLarge_ = true;
        return false;
      }
      body_.append(piece);
      return true;
    case Mode::Stream:
      if (parser_.feed(piece, [this](const sse::Event& e) { return event(e); })) return true;
      tooLarge_ = parser_.tooLarge();
      return false;
    case Mode::Skip:
      break;
  }
  return false;
}

bool ReplyReader::event(const sse::Event& event) {
  // Events without data (such as a first event that only carries an
  // identifier) hold no message.
  if (event.type != "message" || event.data.empty()) return true;
  auto incoming = parseReply(event.data, limits_.size);
  if (!incoming) {
    unreadable_ = std::move(incoming.error());
    return false;
  }
  if (isResponseTo(*incoming, *request_.id)) {
    response_ = std::move(*incoming);
    return false;
  }
  if (isRequest(*incoming) && !answerer_(std::move(*incoming), limits_.end)) {
    // The wait for room ended at the exchange's limit or the deadline
    // (or no worker could be started at all).
    const bool limitPassed = limits_.end < limits_.deadline && http::Clock::now() >= limits_.end;
    (limitPassed ? timedOut_ : deadlinePassed_) = true;
    return false;
  }
  return true;  // notifications and anything else are ignored
}

Result<json::Value> ReplyReader::finish(Result<http::Response> sent) {
  if (deadlinePassed_) return fail(deadlineError());
  if (timedOut_)
    return fail(exchangeError(request_.method, http::readTimeoutError("POST", request_.url)));
  if (tooLarge_) return fail(tooLargeError(limits_.size));
  if (!sent) return fail(exchangeError(request_.method, std::move(sent.error())));
  if (refused_) return fail(refusal(*sent));
  if (otherSessionId_)
    return fail("mismatching session IDs " + quote(session_.id) + " and " +
                quote(*otherSessionId_));
  if (!request_.id) return json::Value(nullptr);
  return message(*sent);
}

// The message of an accepted reply to a request.
Result<json::Value> ReplyReader::message(const http::Response& r) {
  const std::string type = r.mediaType();
  if (type == "text/event-stream") return streamedMessage();
  if (type != "application/json")
    return fail(sendingError(request_.method, Error("unsupported content type " + quote(type))));
  auto parsed = parseReply(body_, limits_.size);
  if (!parsed) return parsed;
  if (!isResponseTo(*parsed, *request_.id)) return fail("request terminated without response");
  return parsed;
}

Result<json::Value> ReplyReader::streamedMessage() {
  if (unreadable_) return fail(std::move(*unreadable_));
  if (response_) return std::move(*response_);
  if (parser_.lastEventId().empty()) return fail("request terminated without response");
  return fail(sendingError(
      request_.method, Error::wrap("failed to reconnect (session ID: " + session_.id + "): ",
                                   Error("connection aborted after 0 attempts"))));
}

// The failure a status outside 2xx stands for.
Error ReplyReader::refusal(const http::Response& r) {
  const int status = r.status;
  Error phrase{std::string(http::reasonPhrase(status))};
  if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504)
    return rejectedError(sendingError(request_.method, std::move(phrase)));
  if (const auto message = rpcErrorMessage(body_))
    return sendingError(request_.method,
                        Error::wrap(*message + ": ", rejectedError(std::move(phrase))));
  if (status == 404 && !session_.id.empty()) {
    session_.lost = true;
    return sendingError(
        request_.method,
        Error::wrap("failed to connect (session ID: " + session_.id + "): ",
                    Error("session not found", ErrorKind::SessionNotFound)));
  }
  return sendingError(request_.method, std::move(phrase));
}

}  // namespace tw::session
