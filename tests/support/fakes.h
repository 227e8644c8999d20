// The test doubles of the program's interfaces: an environment of fixed
// variables, a stream that collects what is written, and an HTTP client
// that plays scripted replies.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"
#include "os/env.h"
#include "os/stream.h"
#include "text/error.h"

namespace tw::testing {

// A fixed set of variables.
class mapEnvironment : public os::environment {
 public:
  mapEnvironment() = default;
  explicit mapEnvironment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(std::string_view name) {
    if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
  }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// Collects everything written.
class stringStream : public os::stream {
 public:
  status write(std::string_view data) override {
    Text += data;
    return {};
  }
  std::string Text;
};

struct scriptedReply {
  int Status = 200;
  std::vector<http::headerField> Headers;
  std::string Body;
  // The size of each piece handed to the body sink; 0 hands the whole
  // body at once.
  std::size_t Piece = 0;
  // When set, the exchange fails with it and no sink is called.
  std::optional<error> Error = std::nullopt;
  // When set, writes the body instead of Body, piece by piece while the
  // caller reads it (so that it may wait for what the caller sends
  // meanwhile from other threads), through the sink it is given, which
  // returns false once the caller stops reading. Returning false without
  // the sink having refused cuts the body off: the exchange fails.
  std::function<bool(const http::bodySink&)> Stream = nullptr;
};

// An HTTP client that makes no exchange: each exchange records the request
// and plays the next scripted reply to the caller's sinks, its body in pieces
// of a chosen size, or fails with the scripted error; with no reply
// queued, the responder set with respond() chooses one for the request.
// For the layers above the network, where the rules under test are about
// replies and a loopback server adds nothing. Safe to call from several
// threads at once: the responder and a reply's Stream run outside its lock,
// and may wait for other exchanges.
class scriptedClient final : public http::httpClient {
 public:
  using responder = std::function<scriptedReply(const http::request&)>;

  void reply(scriptedReply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  // Answers every exchange that finds no reply queued; nullptr ends that.
  void respond(responder r) {
    std::lock_guard lock(mu_);
    respond_ = std::move(r);
  }

  // Every request sent, in order.
  std::vector<http::request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The bytes of body the last exchange handed to its sink, the piece the sink
  // refused included.
  std::size_t delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }

  result<http::response> roundTrip(http::request request, const http::bodySink& onBody,
                                   const http::headSink& onHead,
                                   std::optional<http::clock::time_point>) override {
    std::optional<scriptedReply> next;
    responder chooser;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      delivered_ = 0;
      if (!replies_.empty()) {
        next = std::move(replies_.front());
        replies_.pop_front();
      } else {
        chooser = respond_;
      }
    }
    if (!next && chooser) next = chooser(request);
    if (!next) return fail("no scripted reply");
    scriptedReply& r = *next;
    if (r.Error) return std::unexpected(std::move(*r.Error));

    http::response response;
    response.Status = r.Status;
    response.Headers = std::move(r.Headers);
    if (onHead && !onHead(response)) {
      response.Stopped = true;
      return response;
    }
    std::size_t handed = 0;
    const auto hand = [&](std::string_view piece) {
      handed += piece.size();
      if (onBody && !onBody(piece)) {
        response.Stopped = true;
        return false;
      }
      return true;
    };
    bool whole = true;
    if (r.Stream) {
      whole = r.Stream(hand) || response.Stopped;
    } else {
      const std::string_view body = r.Body;
      const std::size_t step = r.Piece ? r.Piece : std::max<std::size_t>(body.size(), 1);
      for (std::size_t at = 0; at < body.size() && hand(body.substr(at, step)); at += step) {
      }
    }
    {
      std::lock_guard lock(mu_);
      delivered_ = handed;
    }
    response.BodySize = handed;
    if (!whole)
      return std::unexpected(http::exchangeError(request.Method.empty() ? "GET" : request.Method,
                                                 request.URL, "unexpected EOF"));
    return response;
  }

  std::chrono::milliseconds timeout() const override { return std::chrono::seconds(60); }

 private:
  mutable std::mutex mu_;
  std::deque<scriptedReply> replies_;
  responder respond_;
  std::vector<http::request> requests_;
  std::size_t delivered_ = 0;
};

}  // namespace tw::testing
