// The trace as a decorator: each exchange through it is written to a stream
// (what went out, then how it ended, with every secret replaced; see
// http_trace.h) and handed on unchanged to the client behind it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "net/http.h"
#include "os/stream.h"
#include "text/secrets.h"

namespace tw::http {

class tracingClient final : public httpClient {
 public:
  // level is the trace level (trace::level: 1 lines, 2 bodies as well).
  // base, out and secrets must outlive the client; secrets may still learn
  // new values while exchanges go on.
  tracingClient(httpClient& base, os::stream& out, int level, const text::knownSecrets& secrets)
      : base_(base), out_(out), level_(level), secrets_(secrets) {}

  // Writes the request's lines, performs the exchange through base, then
  // writes the reply's lines (those of a reply a sink stopped included) or
  // the failure; an exception from a sink passes through untraced.
  result<response> roundTrip(request request, const bodySink& onBody,
                             const headSink& onHead = nullptr,
                             std::optional<clock::time_point> deadline = std::nullopt) override;
  std::chrono::milliseconds timeout() const override { return base_.timeout(); }

  // Writes a line of the program's own ("* text"), between the exchanges'
  // lines.
  void note(std::string_view text);

 private:
  void write(const std::string& lines);

  httpClient& base_;
  os::stream& out_;
  const int level_;
  const text::knownSecrets& secrets_;
  std::mutex writing_;
};

}  // namespace tw::http
