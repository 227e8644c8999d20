// The HTTP transports of a tool session: the default one that performs an
// exchange with the platform's HTTP client, and bearerTransport, which puts
// the bearer credential on every request in front of it.
#pragma once

#include <optional>
#include <string>

#include "net/http.h"
#include "text/error.h"

namespace tw::session {

// Performs one HTTP exchange, with the contract of http::Client::send.
// The request is taken by value so that a caller done with it moves it in
// and a large body is never copied on its way. Implementations are safe to
// call from several threads at once.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<http::Response> roundTrip(
      http::Request request, const http::BodySink& onBody,
      const http::HeadSink& onHead,
      std::optional<http::Clock::time_point> deadline) const = 0;
};

// The default transport: the platform's HTTP client (proxies from the
// environment, TLS verification, connection reuse, no redirects).
class ClientTransport : public Transport {
 public:
  explicit ClientTransport(http::Client& client) : client_(client) {}
  Result<http::Response> roundTrip(http::Request request, const http::BodySink& onBody,
                                   const http::HeadSink& onHead,
                                   std::optional<http::Clock::time_point> deadline) const override;

 private:
  http::Client& client_;
};

// Sends each request with "Authorization" set to "Bearer " followed by
// token, replacing any value the caller had set. The header is set on the
// request this transport was given (the caller's own copy, or the one it
// moved in), so the body is never copied. The token is used as given and
// never changes, so concurrent calls are safe.
class bearerTransport : public Transport {
 public:
  bearerTransport(std::string bearerToken, const Transport& base)
      : token(std::move(bearerToken)), base_(base) {}
  Result<http::Response> roundTrip(http::Request request, const http::BodySink& onBody,
                                   const http::HeadSink& onHead,
                                   std::optional<http::Clock::time_point> deadline) const override;

  const std::string token;

 private:
  const Transport& base_;
};

}  // namespace tw::session
