#include "session/bearer_transport.h"

namespace tw::session {

Result<http::Response> ClientTransport::roundTrip(
    http::Request request, const http::BodySink& onBody, const http::HeadSink& onHead,
    std::optional<http::Clock::time_point> deadline) const {
  return client_.send(request, onBody, onHead, deadline);
}

Result<http::Response> bearerTransport::roundTrip(
    http::Request request, const http::BodySink& onBody, const http::HeadSink& onHead,
    std::optional<http::Clock::time_point> deadline) const {
  // The caller's deadline passes on unchanged (none means never cancelled).
  request.setHeader("Authorization", "Bearer " + token);
  return base_.roundTrip(std::move(request), onBody, onHead, deadline);
}

}  // namespace tw::session
