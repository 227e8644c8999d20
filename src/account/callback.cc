/*
 * Receives the browser's redirect at the end of a sign-in and passes its outcome to the thread
 * waiting for it. open() binds the listener, redirectURI() gives the address to send the browser
 * back to, and serve() installs the route. For each request there, answer() checks the query and
 * offers a code or an error to the handover. waitUntil() wakes once either arrives or the deadline
 * passes; a mutex guards the stored values and the note of which came first.
 */
#include "account/callback.h"

#include <string_view>
#include <utility>

#include "net/url.h"
#include "server/loopback_server.h"

namespace tw::account {

void codeHandover::offerCode(std::string code) {
  {
    std::lock_guard lock(mu_);
    if (code_) return;
    code_ = std::move(code);
    // A code that follows an error is still stored, but first_ keeps its value, so waitUntil goes
    // on returning the error.
    if (first_ == first::None) first_ = first::Code;
  }
  cv_.notify_all();
}

void codeHandover::offerError(error error) {
  {
    std::lock_guard lock(mu_);
    if (error_) return;
    error_ = std::move(error);
    if (first_ == first::None) first_ = first::Error;
  }
  cv_.notify_all();
}

codeHandover::taken codeHandover::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate is tested before any sleep, so a value offered earlier is returned even when the
  // deadline has already passed.
  cv_.wait_until(lock, deadline, [this] { return first_ != first::None; });
  switch (first_) {
    // Copied rather than moved out, so a repeated call gives the same answer. first_ changes only
    // under the lock and after its value is stored, so the optional is filled here.
    case first::Code: return *code_;
    case first::Error: return *error_;
    case first::None: break;
  }
  return std::monostate{};
}

namespace {

constexpr std::string_view kCallbackPath = "/callback";
constexpr const char* kPlainText = "text/plain; charset=utf-8";

void page(server::serverReply& reply, std::string body) {
  reply.Status = 200;
  reply.Headers = {{"Content-Type", kPlainText}};
  reply.Body = std::move(body);
}

// The callback: checks the redirect's state and issuer, then hands over
// the code or the refusal. Only the first value of each parameter counts.
void answer(const server::serverRequest& req, server::serverReply& reply, const std::string& state,
            const std::string& origin, codeHandover& handover) {
  const url::formValues query = url::parseQuery(req.RawQuery);
  // Checked before anything else, so a redirect with a wrong state or issuer can neither complete
  // nor cancel the sign-in.
  if (url::firstValue(query, "state") != state || url::firstValue(query, "iss") != origin) {
    server::errorReply(reply, 400, "invalid sign-in response");
    return;
  }
  // A refusal wins over a code in the same query; an empty error counts as none.
  if (!url::firstValue(query, "error").empty()) {
    handover.offerError(error("connection was not approved"));
    page(reply, "Connection cancelled. You may close this window.\n");
    return;
  }
  std::string code = url::firstValue(query, "code");
  if (code.empty()) {
    server::errorReply(reply, 400, "missing authorization code");
    return;
  }
  handover.offerCode(std::move(code));
  page(reply, "Return to the CLI to finish connecting. You may close this window.\n");
}

}  // namespace

callbackServer::callbackServer(std::unique_ptr<server::loopbackServer> server)
    : server_(std::move(server)) {}

result<std::unique_ptr<callbackServer>> callbackServer::open(std::chrono::milliseconds headerRead) {
  auto server = tw::server::loopbackServer::listen(headerRead);
  if (!server) return std::unexpected(server.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<callbackServer>(new callbackServer(std::move(*server)));
}

callbackServer::~callbackServer() = default;

int callbackServer::port() const { return server_->port(); }

std::string callbackServer::redirectURI() const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(kCallbackPath);
}

void callbackServer::serve(std::string expectedState, std::string origin) {
  // The route's state is fixed here, in the handler; the server keeps the
  // handler of its first serve() only.
  server_->serve(std::string(kCallbackPath),
                 [&handover = handover_, state = std::move(expectedState),
                  issuer = std::move(origin)](const server::serverRequest& req,
                                              server::serverReply& reply) {
                   answer(req, reply, state, issuer, handover);
                 });
}

codeHandover& callbackServer::handover() { return handover_; }

}  // namespace tw::account
