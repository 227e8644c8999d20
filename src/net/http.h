// An HTTP client over libcurl: one exchange per call, connections kept open
// and reused by later calls, HTTP/2 over TLS where the server offers it by
// ALPN and HTTP/1.1 otherwise, redirects never followed, TLS verification
// always on (against the bundle and folder SSL_CERT_FILE and SSL_CERT_DIR
// name, when set, except on Windows, which trusts its certificate store),
// proxies chosen from the given environment, non-ASCII host names sent in
// their IDNA ASCII form.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/interrupt.h"
#include "os/env.h"
#include "os/stream.h"
#include "text/error.h"
#include "text/secrets.h"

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
  // before sends nothing), which then fails with "interrupted"
  // (errorKind::Interrupted).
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

struct clientOptions {
  // Limit of one exchange: connecting, sending, waiting and reading the
  // whole body. Zero or less means no limit.
  std::chrono::milliseconds Timeout{60000};
  // Where each exchange is traced when the client's environment has
  // TARNWICK_DEBUG set to 1 or 2 (see http_trace.h); with nullptr, or with
  // TARNWICK_DEBUG unset, nothing is traced.
  os::stream* Trace = nullptr;
  // The run's known secrets, replaced wherever they appear in the trace;
  // with nullptr only those found by their names are. Must outlive the
  // client.
  const text::knownSecrets* Secrets = nullptr;
};

// The failure send reports for an exchange (method "POST", "GET"...) with
// url that reached the client's time limit while reading the reply body:
// for a caller that ends such an exchange at that limit itself.
error readTimeoutError(std::string_view method, std::string_view url);

// The standard reason phrase of a status code ("Unauthorized" for 401), or
// the empty text for an unknown code.
std::string_view reasonPhrase(int status);

// What sends HTTP exchanges for the layers above: the account endpoints, the
// tool session. The program's one is curlClient; tests may hand in another.
class httpClient {
 public:
  virtual ~httpClient() = default;

  // Performs one exchange. The body arrives through onBody (onHead first,
  // when set). When a sink returns false the sinks see nothing more and the
  // reply so far is returned with stopped set, not as an error; the rest of
  // the reply is read and dropped when it is already at hand (so the
  // connection serves later calls), otherwise the connection is closed. The
  // exchange ends at the client's timeout or at deadline, whichever comes
  // first; the deadline's passing (a deadline already past sends nothing)
  // fails with "context deadline exceeded" (errorKind::DeadlineExceeded).
  // Other failures, a body cut off before its end included, read
  // `Post "URL": reason` (the method as "Post", "Get", "Delete"; a password
  // in the URL, or in the proxy's URL wherever the reason names it, shown
  // as "***"); a reply whose head passes 64 KiB (its lines as received,
  // for HTTP/2 as decoded) reads `Post "URL": server response headers
  // exceeded 65536 bytes`. An exception thrown by a sink ends the
  // exchange and is rethrown here. Safe to call from several threads at
  // once.
  virtual result<response> send(const request& request, const bodySink& onBody,
                                const headSink& onHead = nullptr,
                                std::optional<clock::time_point> deadline = std::nullopt) = 0;

  // Writes a line of the program's own to the trace, between the
  // exchanges' lines, when there is a trace.
  virtual void note(std::string_view text) = 0;
};

// The client over libcurl. Connections stay open after an exchange and
// serve later calls to the same origin. Each request's proxy is chosen from
// env's proxy variables (see proxy.h), and TLS peers are verified against
// the CA bundle named by env's SSL_CERT_FILE and the folder of hashed
// certificate names named by its SSL_CERT_DIR when they are set and not
// empty (each in place of the system's own; not on Windows); the process
// environment is not read.
class curlClient final : public httpClient {
 public:
  // env is read here only; it need not outlive the client. The client must
  // outlive every send in progress.
  curlClient(const os::environment& env, clientOptions options);
  ~curlClient() override;
  curlClient(const curlClient&) = delete;
  curlClient& operator=(const curlClient&) = delete;

  result<response> send(const request& request, const bodySink& onBody,
                        const headSink& onHead = nullptr,
                        std::optional<clock::time_point> deadline = std::nullopt) override;
  void note(std::string_view text) override;

 private:
  struct implState;
  std::unique_ptr<implState> impl_;
};

}  // namespace tw::http
