#include "session/bearer_transport.h"

namespace tw::session {

result<http::response> bearerTransport::roundTrip(
    http::request request, const http::bodySink& onBody, const http::headSink& onHead,
    std::optional<http::clock::time_point> deadline) {
  // The caller's deadline passes on unchanged (none means never cancelled).
  request.setHeader("Authorization", "Bearer " + Token);
  return base_.roundTrip(std::move(request), onBody, onHead, deadline);
}

}  // namespace tw::session
