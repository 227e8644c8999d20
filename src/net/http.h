// The one interface through which the program sends HTTP exchanges, in the
// shape of a round tripper: the libcurl client (curl_client.h) performs
// them, and decorators in front of it add to each exchange on its way
// (the trace, tracing_client.h; the session's bearer credential).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "net/message.h"
#include "text/error.h"

namespace tw::http {

class httpClient {
 public:
  virtual ~httpClient() = default;

  // Performs one exchange. The request is taken by value, so that a caller
  // done with it moves it in and a decorator changes its own copy, a large
  // body never copied on its way. The body arrives through onBody (onHead
  // first, when set). When a sink returns false the sinks see nothing more
  // and the reply so far is returned with Stopped set, not as an error;
  // the rest of the reply is read and dropped when it is already at hand
  // (so the connection serves later calls), otherwise the connection is
  // closed. The exchange ends at timeout() or at deadline, whichever comes
  // first; the deadline's passing (a deadline already past sends nothing)
  // fails with deadlineExceededError(). Other failures, a body cut off
  // before its end included, read as exchangeError words them
  // (`Post "URL": reason`; a password in the proxy's URL, wherever the
  // reason names it, shown as "***"); a reply whose head passes 64 KiB (its
  // lines as received, for HTTP/2 as decoded) reads `Post "URL": server
  // response headers exceeded 65536 bytes`. An exception thrown by a sink
  // ends the exchange and is rethrown here. Safe to call from several
  // threads at once.
  virtual result<response> roundTrip(request request, const bodySink& onBody,
                                     const headSink& onHead = nullptr,
                                     std::optional<clock::time_point> deadline = std::nullopt) = 0;

  // The limit of one exchange: connecting, sending, waiting and reading the
  // whole body. Zero or less means no limit.
  virtual std::chrono::milliseconds timeout() const = 0;
};

// The failure roundTrip reports for an exchange (method "POST", "GET"...)
// with url that reached the client's time limit while reading the reply
// body: for a caller that ends such an exchange at that limit itself.
error readTimeoutError(std::string_view method, std::string_view url);

}  // namespace tw::http
