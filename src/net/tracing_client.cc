/*
 * Puts one block of trace lines before each exchange and one after it, around a call to the client
 * behind. The body is copied in passing as the caller's sink receives it, so the closing block can
 * show its beginning. Both blocks and the program's own notes go out through write.
 */
#include "net/tracing_client.h"

#include <string>
#include <utility>

#include "net/http_trace.h"
#include "text/quote.h"

namespace tw::http {
namespace {

// A failure as the trace shows it: the message of a failed exchange names
// the URL with its query's secrets redacted as well.
std::string tracedFailure(const error& e, std::string_view method, std::string_view url) {
  // Built with an empty cause, this is the part of the message that holds the URL; it is replaced
  // and the cause after it kept.
  const std::string shown = exchangeError(method, url, "").message();
  const std::string& message = e.message();
  if (!message.starts_with(shown)) return message;
  return methodTitle(method) + " " + text::quote(trace::redactURL(url)) + ": " +
         message.substr(shown.size());
}

}  // namespace

result<response> tracingClient::roundTrip(request request, const bodySink& onBody,
                                          const headSink& onHead,
                                          std::optional<clock::time_point> deadline) {
  // Copied now, because request is moved from before a failure is traced.
  const std::string method = request.Method.empty() ? "GET" : request.Method;
  const std::string url = request.URL;
  write(trace::requestLines(request, level_, secrets_));

  // The body as far as the trace shows it.
  std::string traced;
  const bodySink keep = [&](std::string_view piece) {
    // Only the copy is cut at the limit; the caller's sink still gets the whole piece.
    if (level_ >= 2 && traced.size() < trace::kBodyLimit)
      traced.append(piece.substr(0, trace::kBodyLimit - traced.size()));
    return !onBody || onBody(piece);
  };
  const auto started = clock::now();
  auto reply = base_.roundTrip(std::move(request), keep, onHead, deadline);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);
  if (reply)
    write(trace::replyLines(*reply, traced, reply->BodySize, took, level_, secrets_));
  else
    write(trace::failureLines(tracedFailure(reply.error(), method, url), took, secrets_));
  return reply;
}

void tracingClient::note(std::string_view text) { write(trace::noteLines(text, secrets_)); }

void tracingClient::write(const std::string& lines) {
  if (lines.empty()) return;
  // Held for a whole block, so concurrent exchanges cannot mix their lines within it.
  std::lock_guard guard(writing_);
  (void)out_.write(lines);
}

}  // namespace tw::http
