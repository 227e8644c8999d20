// The HTTP client over libcurl: one exchange per call, connections kept open
// and reused by later calls, HTTP/2 over TLS where the server offers it by
// ALPN and HTTP/1.1 otherwise, redirects never followed, TLS verification
// always on (against the bundle and folder SSL_CERT_FILE and SSL_CERT_DIR
// name, when set, except on Windows, which trusts its certificate store),
// proxies chosen from the given environment, non-ASCII host names sent in
// their IDNA ASCII form.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "net/http.h"
#include "os/env.h"

namespace tw::http {

// The client over libcurl. Connections stay open after an exchange and
// serve later calls to the same origin. Each request's proxy is chosen from
// env's proxy variables (see proxy.h), and TLS peers are verified against
// the CA bundle named by env's SSL_CERT_FILE and the folder of hashed
// certificate names named by its SSL_CERT_DIR when they are set and not
// empty (each in place of the system's own; not on Windows); the process
// environment is not read.
class curlClient final : public httpClient {
 public:
  // How the client runs its exchanges. `shared`: all of them on one
  // multiplexing loop of the client's own (curl_transfer_loop.h), so that
  // exchanges made at the same time from several threads go out side by
  // side on one HTTP/2 connection; taken wherever the running libcurl
  // speaks HTTP/2 and can wake such a loop, the only case where it saves
  // connections. `perCall`: each on the calling thread, with a connection
  // cache per pooled handle; always where `shared` cannot be had.
  enum class transfers { shared, perCall };

  // env is read here only; it need not outlive the client. The client must
  // outlive every exchange in progress. timeout is the limit of one
  // exchange (zero or less: none).
  explicit curlClient(const os::environment& env,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60),
                      transfers mode = transfers::shared);
  ~curlClient() override;
  curlClient(const curlClient&) = delete;
  curlClient& operator=(const curlClient&) = delete;

  result<response> roundTrip(request request, const bodySink& onBody,
                             const headSink& onHead = nullptr,
                             std::optional<clock::time_point> deadline = std::nullopt) override;
  std::chrono::milliseconds timeout() const override;

  // The way this client runs its exchanges.
  transfers mode() const;

 private:
  struct implState;
  std::unique_ptr<implState> impl_;
};

}  // namespace tw::http
