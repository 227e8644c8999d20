#include "session/bearer_transport.h"

namespace tw::session {

Result<http::Response> ClientTransport::roundTrip(
    const http::Request& request, const http::BodySink& onBody, const http::HeadSink& onHead,
    std::optional<http::Clock::time_point> deadline) const {
  return client_.send(request, onBody, onHead, deadline);
}

Result<http::Response> bearerTransport::roundTrip(
    const http::Request& request, const http::BodySink& onBody, const http::HeadSink& onHead,
    std::optional<http::Clock::time_point> deadline) const {
  // The copy carries the caller's deadline (none means never cancelled) and
  // a header list of its own.
  http::Request copy = request;
  copy.setHeader("Authorization", "Bearer " + token);
  return base_.roundTrip(copy, onBody, onHead, deadline);
}

}  // namespace tw::session
