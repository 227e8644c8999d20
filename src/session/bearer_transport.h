// bearerTransport: the HTTP client of a tool session, a decorator that puts
// the bearer credential on every request before handing it to the client
// behind it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/http.h"
#include "text/error.h"

namespace tw::session {

// Sends each request with "Authorization" set to "Bearer " followed by
// token, replacing any value the caller had set. The header is set on the
// request this transport was given (the caller's own copy, or the one it
// moved in), so the body is never copied. The token is used as given and
// never changes, so concurrent calls are safe.
class bearerTransport final : public http::httpClient {
 public:
  bearerTransport(std::string bearerToken, http::httpClient& base)
      : Token(std::move(bearerToken)), base_(base) {}
  result<http::response> roundTrip(http::request request, const http::bodySink& onBody,
                                   const http::headSink& onHead = nullptr,
                                   std::optional<http::clock::time_point> deadline = std::nullopt) override;
  std::chrono::milliseconds timeout() const override { return base_.timeout(); }

  const std::string Token;

 private:
  http::httpClient& base_;
};

}  // namespace tw::session
