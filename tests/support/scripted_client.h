// An HTTP client that makes no exchange: each send records the request and
// plays the next scripted reply to the caller's sinks, its body in pieces
// of a chosen size, or fails with the scripted error. For the layers above
// the network, where the rules under test are about replies and a loopback
// server adds nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"
#include "text/error.h"

namespace tw::testing {

struct ScriptedReply {
  int status = 200;
  std::vector<http::Header> headers;
  std::string body;
  // The size of each piece handed to the body sink; 0 hands the whole
  // body at once.
  std::size_t piece = 0;
  // When set, send fails with it and no sink is called.
  std::optional<Error> error;
};

class ScriptedClient final : public http::Client {
 public:
  void reply(ScriptedReply r) { replies_.push_back(std::move(r)); }

  // Every request sent, in order.
  const std::vector<http::Request>& requests() const { return requests_; }
  // The bytes of body the last send handed to its sink, the piece the sink
  // refused included.
  std::size_t delivered() const { return delivered_; }

  Result<http::Response> send(const http::Request& request, const http::BodySink& onBody,
                              const http::HeadSink& onHead,
                              std::optional<http::Clock::time_point>) override {
    requests_.push_back(request);
    delivered_ = 0;
    if (replies_.empty()) return fail("no scripted reply");
    ScriptedReply r = std::move(replies_.front());
    replies_.pop_front();
    if (r.error) return std::unexpected(std::move(*r.error));

    http::Response response;
    response.status = r.status;
    response.headers = std::move(r.headers);
    if (onHead && !onHead(response)) {
      response.stopped = true;
      return response;
    }
    const std::string_view body = r.body;
    const std::size_t step = r.piece ? r.piece : std::max<std::size_t>(body.size(), 1);
    for (std::size_t at = 0; at < body.size(); at += step) {
      const std::string_view piece = body.substr(at, step);
      delivered_ += piece.size();
      if (onBody && !onBody(piece)) {
        response.stopped = true;
        break;
      }
    }
    return response;
  }

  void note(std::string_view) override {}

 private:
  std::deque<ScriptedReply> replies_;
  std::vector<http::Request> requests_;
  std::size_t delivered_ = 0;
};

}  // namespace tw::testing
