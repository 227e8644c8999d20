#include "account/callback.h"

#include <string_view>
#include <utility>

#include "net/url.h"
#include "server/loopback_server.h"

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

void page(http::ServerReply& reply, std::string body) {
  reply.status = 200;
  reply.headers = {{"Content-Type", kPlainText}};
  reply.body = std::move(body);
}

// The callback: checks the redirect's state and issuer, then hands over
// the code or the refusal. Only the first value of each parameter counts.
void answer(const http::ServerRequest& req, http::ServerReply& reply, const std::string& state,
            const std::string& origin, Handover& handover) {
  const url::Form query = url::parseQuery(req.rawQuery);
  if (url::firstValue(query, "state") != state || url::firstValue(query, "iss") != origin) {
    http::errorReply(reply, 400, "invalid sign-in response");
    return;
  }
  if (!url::firstValue(query, "error").empty()) {
    handover.offerError(Error("connection was not approved"));
    page(reply, "Connection cancelled. You may close this window.\n");
    return;
  }
  std::string code = url::firstValue(query, "code");
  if (code.empty()) {
    http::errorReply(reply, 400, "missing authorization code");
    return;
  }
  handover.offerCode(std::move(code));
  page(reply, "Return to the CLI to finish connecting. You may close this window.\n");
}

}  // namespace

CallbackServer::CallbackServer(std::unique_ptr<http::LoopbackServer> server)
    : server_(std::move(server)) {}

Result<std::unique_ptr<CallbackServer>> CallbackServer::open(std::chrono::milliseconds headerRead) {
  auto server = http::LoopbackServer::listen(headerRead);
  if (!server) return std::unexpected(server.error());
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(*server)));
}

CallbackServer::~CallbackServer() = default;

int CallbackServer::port() const { return server_->port(); }

std::string CallbackServer::redirectURI() const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(kCallbackPath);
}

void CallbackServer::serve(std::string expectedState, std::string origin) {
  // The route's state is fixed here, in the handler; the server keeps the
  // handler of its first serve() only.
  server_->serve(std::string(kCallbackPath),
                 [&handover = handover_, state = std::move(expectedState),
                  issuer = std::move(origin)](const http::ServerRequest& req,
                                              http::ServerReply& reply) {
                   answer(req, reply, state, issuer, handover);
                 });
}

Handover& CallbackServer::handover() { return handover_; }

}  // namespace tw::account
