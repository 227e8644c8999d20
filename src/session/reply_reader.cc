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

error sendingError(std::string_view method, error cause) {
  return error::wrap("sending " + text::quote(method) + ": ", std::move(cause));
}

error rejectedError(error cause) { return error::wrap("rejected by transport: ", std::move(cause)); }

error deadlineError() { return error("context deadline exceeded", errorKind::DeadlineExceeded); }

// The failure of an exchange that produced no reply.
error exchangeError(std::string_view method, error cause) {
  if (cause.is(errorKind::DeadlineExceeded)) return deadlineError();
  if (cause.is(errorKind::Interrupted)) return cause;
  // A request that must not be carried out twice was not sent again.
  if (cause.is(errorKind::NoReply))
    return error("connection closed before a reply; the operation may or may not have been "
                 "carried out",
                 errorKind::NoReply);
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

bool isResponseTo(const json::jsonValue& message, std::int64_t id) {
  if (!message.is_object() || message.contains("method")) return false;
  const auto it = message.find("id");
  return it != message.end() && it->is_number() &&
         it->get<double>() == static_cast<double>(id);
}

bool isRequest(const json::jsonValue& message) {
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

error tooLargeError(std::size_t limit) {
  return error("reply from the service exceeds " + sizeText(limit));
}

// A reply's message decoded with at most one JSON value per 16 bytes of
// the reply limit: a decoded value takes several times the memory of its
// text, and a text of nothing but tiny values would otherwise take many
// times the limit. Real replies hold far fewer values than that.
result<json::jsonValue> parseReply(std::string_view text, std::size_t limit) {
  json::readOptions options;
  options.MaxValues = std::max<std::size_t>(limit / 16, 1);
  auto parsed = json::parse(text, options);
  if (!parsed && parsed.error().is(errorKind::TooManyValues))
    return fail("reply from the service exceeds " + std::to_string(options.MaxValues) +
                " JSON values");
  return parsed;
}

// Whether a Content-Length header announces more than limit bytes.
bool announcesMore(const http::response& r, std::size_t limit) {
  const auto length = r.header("Content-Length");
  if (!length) return false;
  unsigned long long n = 0;
  const char* end = length->data() + length->size();
  const auto [p, ec] = std::from_chars(length->data(), end, n);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && p == end && n > limit;
}

}  // namespace

replyReader::replyReader(replyRequest request, replyLimits limits, sessionState& session,
                         requestAnswerer answerer)
    : request_(request),
      limits_(limits),
      session_(session),
      answerer_(std::move(answerer)),
      parser_(limits.Size) {}

http::headSink replyReader::headSink() {
  return [this](const http::response& r) { return head(r); };
}

http::bodySink replyReader::bodySink() {
  return [this](std::string_view piece) { return body(piece); };
}

// Judges the status and headers: keeps the session identifier, and
// decides how the body is read. Returns false when the body is not read.
bool replyReader::head(const http::response& r) {
  if (!success(r.Status)) {
    refused_ = true;
    mode_ = mode::Collect;
    return true;
  }
  if (const auto id = r.header("Mcp-Session-Id"); id && !id->empty()) {
    if (session_.ID.empty()) {
      session_.ID = *id;
    } else if (*id != session_.ID) {
      otherSessionID_ = *id;
      return false;
    }
  }
  // An accepted notification's body is not read.
  if (!request_.ID) return false;
  const std::string type = r.mediaType();
  if (type == "application/json") {
    if (announcesMore(r, limits_.Size)) {
      tooLarge_ = true;
      return false;
    }
    mode_ = mode::Collect;
  } else if (type == "text/event-stream") mode_ = mode::Stream;
  else return false;
  return true;
}

bool replyReader::body(std::string_view piece) {
  switch (mode_) {
    case mode::Collect:
      if (refused_ && body_.size() + piece.size() > kErrorBodyLimit) return false;
      if (body_.size() + piece.size() > limits_.Size) {
        tooLarge_ = true;
        return false;
      }
      body_.append(piece);
      return true;
    case mode::Stream:
      if (parser_.feed(piece, [this](const sse::event& e) { return event(e); })) return true;
      tooLarge_ = parser_.tooLarge();
      return false;
    case mode::Skip:
      break;
  }
  return false;
}

bool replyReader::event(const sse::event& event) {
  // Events without data (such as a first event that only carries an
  // identifier) hold no message.
  if (event.Type != "message" || event.Data.empty()) return true;
  auto incoming = parseReply(event.Data, limits_.Size);
  if (!incoming) {
    unreadable_ = std::move(incoming.error());
    return false;
  }
  if (isResponseTo(*incoming, *request_.ID)) {
    response_ = std::move(*incoming);
    return false;
  }
  if (isRequest(*incoming) && !answerer_(std::move(*incoming), limits_.End)) {
    // The wait for room ended at the exchange's limit or the deadline
    // (or no worker could be started at all).
    const bool limitPassed = limits_.End < limits_.Deadline && http::clock::now() >= limits_.End;
    (limitPassed ? timedOut_ : deadlinePassed_) = true;
    return false;
  }
  return true;  // notifications and anything else are ignored
}

result<json::jsonValue> replyReader::finish(result<http::response> sent) {
  if (deadlinePassed_) return fail(deadlineError());
  if (timedOut_)
    return fail(exchangeError(request_.Method, http::readTimeoutError("POST", request_.URL)));
  if (tooLarge_) return fail(tooLargeError(limits_.Size));
  if (!sent) return fail(exchangeError(request_.Method, std::move(sent.error())));
  if (refused_) return fail(refusal(*sent));
  if (otherSessionID_)
    return fail("mismatching session IDs " + text::quote(session_.ID) + " and " +
                text::quote(*otherSessionID_));
  if (!request_.ID) return json::jsonValue(nullptr);
  return message(*sent);
}

// The message of an accepted reply to a request.
result<json::jsonValue> replyReader::message(const http::response& r) {
  const std::string type = r.mediaType();
  if (type == "text/event-stream") return streamedMessage();
  if (type != "application/json")
    return fail(sendingError(request_.Method, error("unsupported content type " + text::quote(type))));
  auto parsed = parseReply(body_, limits_.Size);
  if (!parsed) return parsed;
  if (!isResponseTo(*parsed, *request_.ID)) return fail("request terminated without response");
  return parsed;
}

result<json::jsonValue> replyReader::streamedMessage() {
  if (unreadable_) return fail(std::move(*unreadable_));
  if (response_) return std::move(*response_);
  if (parser_.lastEventID().empty()) return fail("request terminated without response");
  return fail(sendingError(
      request_.Method, error::wrap("failed to reconnect (session ID: " + session_.ID + "): ",
                                   error("connection aborted after 0 attempts"))));
}

// The failure a status outside 2xx stands for.
error replyReader::refusal(const http::response& r) {
  const int status = r.Status;
  error phrase{std::string(http::reasonPhrase(status))};
  if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504)
    return rejectedError(sendingError(request_.Method, std::move(phrase)));
  if (const auto message = rpcErrorMessage(body_))
    return sendingError(request_.Method,
                        error::wrap(*message + ": ", rejectedError(std::move(phrase))));
  if (status == 404 && !session_.ID.empty()) {
    session_.Lost = true;
    return sendingError(
        request_.Method,
        error::wrap("failed to connect (session ID: " + session_.ID + "): ",
                    error("session not found", errorKind::SessionNotFound)));
  }
  return sendingError(request_.Method, std::move(phrase));
}

}  // namespace tw::session
