// The HTTP transports of a tool session: the default one that performs an
// exchange with the platform's HTTP client, and bearerTransport, which puts
// the bearer credential on every request in front of it.
#pragma once

#include <optional>
#include <string>

#include "net/http.h"
#include "text/error.h"

namespace tw::session {

// Performs one HTTP exchange, with the contract of http::httpClient::send.
// The request is taken by value so that a caller done with it moves it in
// and a large body is never copied on its way. Implementations are safe to
// call from several threads at once.
class transport {
 public:
  virtual ~transport() = default;
  virtual result<http::response> roundTrip(
      http::request request, const http::bodySink& onBody,
      const http::headSink& onHead,
      std::optional<http::clock::time_point> deadline) const = 0;
};

// The default transport: the platform's HTTP client (proxies from the
// environment, TLS verification, connection reuse, no redirects).
class clientTransport : public transport {
 public:
  explicit clientTransport(http::httpClient& client) : client_(client) {}
  result<http::response> roundTrip(http::request request, const http::bodySink& onBody,
                                   const http::headSink& onHead,
                                   std::optional<http::clock::time_point> deadline) const override;

 private:
  http::httpClient& client_;
};

// Sends each request with "Authorization" set to "Bearer " followed by
// token, replacing any value the caller had set. The header is set on the
// request this transport was given (the caller's own copy, or the one it
// moved in), so the body is never copied. The token is used as given and
// never changes, so concurrent calls are safe.
class bearerTransport : public transport {
 public:
  bearerTransport(std::string bearerToken, const transport& base)
      : Token(std::move(bearerToken)), base_(base) {}
  result<http::response> roundTrip(http::request request, const http::bodySink& onBody,
                                   const http::headSink& onHead,
                                   std::optional<http::clock::time_point> deadline) const override;

  const std::string Token;

 private:
  const transport& base_;
};

}  // namespace tw::session
