// The HTTP messages every client and its callers share: a request, the
// reply's head, the sinks that receive the reply as it arrives, and the
// wording of a failed exchange.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/interrupt.h"
#include "text/error.h"

namespace tw::http {

using clock = std::chrono::steady_clock;

struct headerField {
  std::string Name;
  std::string Value;
};

struct request {
  std::string Method;  // "GET", "POST", "DELETE", ...; empty reads as "GET"
  std::string URL;     // an absolute http or https URL
  // Sent exactly as given, in order. The client adds only Host,
  // Content-Length (when there is a body) and, unless one is given here,
  // User-Agent "tarnwick/VERSION"; no Accept, Content-Type or Expect of its
  // own.
  std::vector<headerField> Headers;
  // Sent for POST, PUT and PATCH (empty included) and for any method when
  // not empty.
  std::string Body;
  // When set, an interrupt raised on it ends the exchange (one raised
  // before sends nothing), which then fails with interruptedError().
  const signals::interrupt* Interrupt = nullptr;
  // With Interrupt: how long the exchange may still go on once the
  // interrupt is raised (counted from when the exchange first sees it, at
  // its start when it was raised before), so that a request that tidies
  // up still goes out. Zero ends the exchange at once.
  std::chrono::milliseconds InterruptGrace{0};

  // Sets a header, replacing every earlier value of the same name (compared
  // without regard to case).
  void setHeader(std::string_view name, std::string value);
};

struct response {
  int Status = 0;
  // The final reply's headers as received, in order; those of interim 1xx
  // replies and of a proxy's CONNECT reply are not kept.
  std::vector<headerField> Headers;
  // True when a body sink asked to stop before the body ended.
  bool Stopped = false;
  // The version of the final reply as its status line names it:
  // "HTTP/1.1", "HTTP/2" (HTTP/2 over TLS where the server chose it by
  // ALPN). Its status line carries no reason phrase, and none is read
  // from either: messages take reasonPhrase(Status).
  std::string Version;
  // The bytes of body read off the network, those read and dropped after
  // a sink stopped included.
  std::size_t BodySize = 0;

  // The first value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The media type of Content-Type, lower-cased, without parameters and
  // surrounding white space; empty when there is no Content-Type.
  std::string mediaType() const;
};

// Called once the final reply's status line and headers are in, before any
// of the body; returning false ends the exchange without reading the body.
using headSink = std::function<bool(const response&)>;
// Called with each piece of the body as it arrives from the network (an
// event stream is seen piece by piece while it is still open); returning
// false ends the exchange. An empty sink discards the body.
using bodySink = std::function<bool(std::string_view)>;

// The standard reason phrase of a status code ("Unauthorized" for 401), or
// the empty text for an unknown code.
std::string_view reasonPhrase(int status);

// The method as it leads an error message: "Post", "Get", "Delete".
std::string methodTitle(std::string_view method);

// A failed exchange as callers see it: `Post "URL": reason`, the URL's
// password, if any, shown as "***".
error exchangeError(std::string_view method, std::string_view url, std::string_view reason,
                    errorKind kind = errorKind::None);

}  // namespace tw::http
