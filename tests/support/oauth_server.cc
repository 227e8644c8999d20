#include "support/oauth_server.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <set>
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

  // The rotating token endpoint's grants.
  struct Grant {
    std::string refresh;              // the one refresh token that works
    std::set<std::string> spent;      // refresh tokens used up
    std::set<std::string> access;     // access tokens issued and not revoked
    bool revoked = false;
  };
  bool rotating = false;
  std::vector<Grant> grants;
  int issued = 0;
  std::map<std::string, std::string> forwards;

  // The rotating endpoint's answer to a token or revocation request; mu
  // is held.
  OAuthReply rotate(const OAuthRequest& r) {
    const url::Form form = r.form();
    if (r.path == "/oauth/revoke") {
      for (auto& g : grants) g.access.erase(url::firstValue(form, "token"));
      return {200, "{}"};
    }
    Grant* grant = nullptr;
    const std::string type = url::firstValue(form, "grant_type");
    if (type == "authorization_code") {
      grant = &grants.emplace_back();
    } else {
      const std::string presented = url::firstValue(form, "refresh_token");
      for (auto& g : grants) {
        if (g.spent.count(presented)) {
          // Reuse: the whole grant ends.
          g.revoked = true;
          g.access.clear();
        }
        if (!g.revoked && g.refresh == presented) grant = &g;
      }
      if (!grant) return {400, R"({"error":"invalid_grant"})"};
      grant->spent.insert(grant->refresh);
    }
    ++issued;
    const std::string access = "access-" + std::to_string(issued);
    grant->refresh = "refresh-" + std::to_string(issued);
    grant->access.insert(access);
    return {200, R"({"access_token":")" + access + R"(","token_type":"Bearer","expires_in":3600,)" +
                     R"("refresh_token":")" + grant->refresh + "\"}"};
  }

  // Passes a request on to target and copies the reply back.
  void pass(const std::string& target, const httplib::Request& req, httplib::Response& res) {
    httplib::Client client(target);
    httplib::Headers headers;
    for (const auto& [k, v] : req.headers)
      if (!sameName(k, "Host") && !sameName(k, "Content-Length") && !sameName(k, "Connection"))
        headers.emplace(k, v);
    httplib::Request out;
    out.method = req.method;
    out.path = req.target;
    out.headers = headers;
    out.body = req.body;
    auto got = client.send(out);
    if (!got) {
      res.status = 502;
      return;
    }
    res.status = got->status;
    if (got->has_header("Mcp-Session-Id"))
      res.set_header("Mcp-Session-Id", got->get_header_value("Mcp-Session-Id"));
    res.set_content(got->body, got->get_header_value("Content-Type"));
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  void handle(const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock lock(mu);
      if (auto it = forwards.find(req.path); it != forwards.end()) {
        const std::string target = it->second;
        lock.unlock();
        pass(target, req, res);
        return;
      }
    }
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
    if (r.path == "/oauth/token" || r.path == "/oauth/revoke") {
      std::lock_guard lock(mu);
      if (rotating) reply = rotate(r);
    }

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
  s.server.Delete(".*", handle);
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

void OAuthServer::rotateTokens(const std::string& access, const std::string& refresh) {
  std::lock_guard lock(impl_->mu);
  impl_->rotating = true;
  Impl::Grant& g = impl_->grants.emplace_back();
  g.refresh = refresh;
  g.access.insert(access);
}

bool OAuthServer::live(const std::string& access) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& g : impl_->grants)
    if (g.access.count(access)) return true;
  return false;
}

void OAuthServer::forward(const std::string& path, const std::string& origin) {
  std::lock_guard lock(impl_->mu);
  impl_->forwards[path] = origin;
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
