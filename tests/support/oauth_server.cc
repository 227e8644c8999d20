#include "support/oauth_server.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <stdexcept>
#include <thread>

#include "support/names.h"

namespace tw::testing {

std::string OAuthRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return {};
}

bool OAuthRequest::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (sameName(h.first, name)) return true;
  return false;
}

struct OAuthServer::Impl {
  httplib::Server server;
  int port = 0;
  std::atomic<bool> ended{false};
  std::thread thread;

  mutable std::mutex mu;
  std::map<std::string, OAuthReply> replies;
  std::map<std::string, std::function<void(const OAuthRequest&)>> hooks;
  Consent consent;
  std::vector<OAuthRequest> seen;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  void handle(const httplib::Request& req, httplib::Response& res) {
    OAuthRequest r;
    r.method = req.method;
    r.path = req.path;
    if (const auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& h : req.headers) r.headers.push_back(h);
    r.body = req.body;

    std::function<void(const OAuthRequest&)> hook;
    std::optional<OAuthReply> reply;
    Consent c;
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
      if (auto it = hooks.find(r.path); it != hooks.end()) hook = it->second;
      if (auto it = replies.find(r.path); it != replies.end()) reply = it->second;
      c = consent;
    }
    if (hook) hook(r);

    if (!reply && r.path == "/oauth/authorize") {
      // Send the browser back to the client with the decision.
      const url::Form query = r.queryForm();
      url::Form back{{"iss", {c.iss.value_or(origin())}},
                     {"state", {url::firstValue(query, "state")}}};
      if (c.error.empty())
        back["code"] = {c.code};
      else
        back["error"] = {c.error};
      reply = OAuthReply{302, "", "text/plain",
                         url::firstValue(query, "redirect_uri") + "?" + url::encodeForm(back)};
    }
    if (!reply) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = reply->status;
    if (!reply->location.empty()) res.set_header("Location", reply->location);
    res.set_content(reply->body, reply->contentType);
  }
};

OAuthServer::OAuthServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.replies["/oauth/register"] = {201, R"({"client_id":"client-1"})"};
  s.replies["/oauth/token"] = {
      200, R"({"access_token":"access-1","token_type":"Bearer","expires_in":3600,"refresh_token":"refresh-1"})"};
  s.replies["/oauth/revoke"] = {200, "{}"};

  const auto handle = [&s](const httplib::Request& req, httplib::Response& res) {
    s.handle(req, res);
  };
  s.server.Get(".*", handle);
  s.server.Post(".*", handle);
  // One request per connection: the program's HTTP client keeps idle
  // connections, and an idle one would hold up stopping the server.
  s.server.set_keep_alive_max_count(1);
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port < 0) throw std::runtime_error("oauth server: cannot listen on 127.0.0.1");
  s.thread = std::thread([&s] {
    s.server.listen_after_bind();
    s.ended = true;
  });
}

OAuthServer::~OAuthServer() {
  Impl& s = *impl_;
  while (!s.server.is_running() && !s.ended) std::this_thread::yield();
  s.server.stop();
  s.thread.join();
}

int OAuthServer::port() const { return impl_->port; }

std::string OAuthServer::origin() const { return impl_->origin(); }

void OAuthServer::reply(const std::string& path, OAuthReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[path] = std::move(reply);
}

void OAuthServer::consent(Consent consent) {
  std::lock_guard lock(impl_->mu);
  impl_->consent = std::move(consent);
}

void OAuthServer::onRequest(const std::string& path,
                            std::function<void(const OAuthRequest&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hooks[path] = std::move(hook);
}

std::vector<OAuthRequest> OAuthServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<OAuthRequest> OAuthServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<OAuthRequest> out;
  for (const auto& r : impl_->seen)
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace tw::testing
