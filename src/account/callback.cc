#include "account/callback.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/http.h"
#include "platform/url.h"

namespace tw::account {

void Handover::offerCode(std::string code) {
  {
    std::lock_guard lock(mu_);
    if (code_) return;
    code_ = std::move(code);
    if (first_ == First::None) first_ = First::Code;
  }
  cv_.notify_all();
}

void Handover::offerError(Error error) {
  {
    std::lock_guard lock(mu_);
    if (error_) return;
    error_ = std::move(error);
    if (first_ == First::None) first_ = First::Error;
  }
  cv_.notify_all();
}

Handover::Taken Handover::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [this] { return first_ != First::None; });
  switch (first_) {
    case First::Code: return *code_;
    case First::Error: return *error_;
    case First::None: break;
  }
  return std::monostate{};
}

namespace {

constexpr std::string_view kCallbackPath = "/callback";
constexpr const char* kPlainText = "text/plain; charset=utf-8";

// The server's standard error reply: plain text that browsers must not
// sniff, the message and a line feed.
void errorReply(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", kPlainText);
}

// Methods that the server parses and dispatches by itself; for any other
// method it answers 400 before looking at the path.
bool dispatchedMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" ||
         method == "DELETE" || method == "OPTIONS" || method == "PATCH";
}

// Whether the request line itself was well formed, so that a failure to
// route it is about its path or method rather than its syntax.
bool wellFormed(const httplib::Request& req) {
  return !req.method.empty() && !req.target.empty() && req.target.front() == '/' &&
         (req.version == "HTTP/1.1" || req.version == "HTTP/1.0");
}

// Replaces the server's own replies to requests that never reach the
// callback with the router's standard ones: 404 for any other path, 405
// for any method but GET and HEAD on the callback path, and the status text
// for everything else. Replies that already have a body are the handler's
// and stay as they are.
httplib::Server::HandlerResponse routerReply(const httplib::Request& req, httplib::Response& res) {
  if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  const bool unrouted =
      res.status == 404 ||
      (res.status == 400 && !dispatchedMethod(req.method) && wellFormed(req));
  if (unrouted) {
    std::string_view path = req.path;
    // An unknown method leaves the path unparsed; take it from the target.
    if (path.empty()) path = std::string_view(req.target).substr(0, req.target.find('?'));
    if (path == kCallbackPath) {
      res.set_header("Allow", "GET, HEAD");
      errorReply(res, 405, http::reasonPhrase(405));
    } else {
      errorReply(res, 404, "404 page not found");
    }
  } else {
    std::string_view text = http::reasonPhrase(res.status);
    errorReply(res, res.status, text.empty() ? std::to_string(res.status) : std::string(text));
  }
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

struct CallbackServer::Impl {
  httplib::Server server;
  // The listening socket, closed here only when serving never started
  // (otherwise the server closes it when stopped).
  socket_t listener = INVALID_SOCKET;
  int port = 0;
  bool serving = false;
  std::atomic<bool> ended{false};
  std::thread thread;

  // Fixed before serving starts; read by the handler on any thread.
  std::string state;
  std::string origin;
  Handover handover;

  // The callback: checks the redirect's state and issuer, then hands over
  // the code or the refusal. Only the first value of each parameter counts.
  void answer(const httplib::Request& req, httplib::Response& res) {
    const auto q = req.target.find('?');
    const url::Form query =
        url::parseQuery(q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1));
    if (url::firstValue(query, "state") != state || url::firstValue(query, "iss") != origin) {
      errorReply(res, 400, "invalid sign-in response");
      return;
    }
    if (!url::firstValue(query, "error").empty()) {
      handover.offerError(Error("connection was not approved"));
      res.set_content("Connection cancelled. You may close this window.\n", kPlainText);
      return;
    }
    std::string code = url::firstValue(query, "code");
    if (code.empty()) {
      errorReply(res, 400, "missing authorization code");
      return;
    }
    handover.offerCode(std::move(code));
    res.set_content("Return to the CLI to finish connecting. You may close this window.\n",
                    kPlainText);
  }
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<CallbackServer>> CallbackServer::open(std::chrono::milliseconds headerRead) {
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;

  // The server's own socket options would let another socket share the
  // port; this listener keeps it to itself and remembers its handle.
  s.server.set_socket_options([&s](socket_t sock) {
    s.listener = sock;
#ifdef _WIN32
    BOOL yes = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
#endif
  });

  // The read limit bounds every wait for more of a request; the keep-alive
  // limit, in whole seconds, bounds the wait for a connection's first byte.
  // Each connection carries one request, so no idle connection lingers
  // after its reply.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(headerRead).count();
  s.server.set_read_timeout(headerRead);
  s.server.set_keep_alive_timeout(seconds > 0 ? static_cast<time_t>(seconds) : 1);
  s.server.set_keep_alive_max_count(1);
  s.server.set_error_handler(httplib::Server::HandlerWithResponse(routerReply));

  errno = 0;
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port < 0) {
#ifdef _WIN32
    const std::string reason = "error " + std::to_string(WSAGetLastError());
#else
    const std::string reason = errno != 0 ? std::strerror(errno) : "cannot listen";
#endif
    return fail("listen tcp 127.0.0.1:0: " + reason);
  }
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

CallbackServer::~CallbackServer() {
  Impl& s = *impl_;
  if (!s.serving) {
    if (s.listener != INVALID_SOCKET) {
#ifdef _WIN32
      closesocket(s.listener);
#else
      ::close(s.listener);
#endif
    }
    return;
  }
  // stop() takes effect only once the accept loop has begun (or ended).
  while (!s.server.is_running() && !s.ended) std::this_thread::yield();
  s.server.stop();
  s.thread.join();
}

int CallbackServer::port() const { return impl_->port; }

std::string CallbackServer::redirectURI() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(kCallbackPath);
}

void CallbackServer::serve(std::string expectedState, std::string origin) {
  Impl& s = *impl_;
  if (s.serving) return;
  s.state = std::move(expectedState);
  s.origin = std::move(origin);
  // HEAD requests are routed to the GET handler.
  s.server.Get(std::string(kCallbackPath),
               [&s](const httplib::Request& req, httplib::Response& res) { s.answer(req, res); });
  s.serving = true;
  s.thread = std::thread([&s] {
    s.server.listen_after_bind();
    s.ended = true;
  });
}

Handover& CallbackServer::handover() { return impl_->handover; }

}  // namespace tw::account
