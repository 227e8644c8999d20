/*
 * Runs an HTTP server on a loopback port whose answers a test can change while it runs. Each GET,
 * POST or DELETE reaches handle: a forwarded path goes straight to its other origin; otherwise the
 * request is recorded, its hook runs, and the answer comes from the rotating grants, a stored
 * reply, the consent redirect or a 404, in that order. Test threads and server threads share
 * implState, where Mu guards all that changes after construction except Ended, which is atomic.
 */
#include "support/oauth_server.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/names.h"

namespace tw::testing {

std::string oauthRequest::header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (sameName(k, name)) return v;
  return {};
}

bool oauthRequest::hasHeader(std::string_view name) const {
  for (const auto& h : Headers)
    if (sameName(h.first, name)) return true;
  return false;
}

struct oauthServer::implState {
  httplib::Server Server;
  int Port = 0;
  std::atomic<bool> Ended{false};
  std::thread Thread;

  mutable std::mutex Mu;
  std::map<std::string, oauthReply> Replies;
  std::map<std::string, std::function<void(const oauthRequest&)>> Hooks;
  consentAnswer Consent;
  std::vector<oauthRequest> Seen;

  // The rotating token endpoint's grants.
  struct codeGrant {
    std::string Refresh;              // the one refresh token that works
    std::set<std::string> Spent;      // refresh tokens used up
    std::set<std::string> Access;     // access tokens issued and not revoked
    bool Revoked = false;
  };
  bool Rotating = false;
  std::vector<codeGrant> Grants;
  int Issued = 0;
  std::map<std::string, std::string> Forwards;

  // The rotating endpoint's answer to a token or revocation request; mu
  // is held.
  oauthReply rotate(const oauthRequest& r) {
    const url::formValues form = r.form();
    if (r.Path == "/oauth/revoke") {
      // Only Access is searched, so the grant's refresh token goes on working, and an unknown
      // token gets 200 too.
      for (auto& g : Grants) g.Access.erase(url::firstValue(form, "token"));
      return {200, "{}"};
    }
    codeGrant* grant = nullptr;
    const std::string type = url::firstValue(form, "grant_type");
    if (type == "authorization_code") {
      // grant points into the vector, so nothing may be added to Grants between here and its last
      // use below.
      grant = &Grants.emplace_back();
    } else {
      const std::string presented = url::firstValue(form, "refresh_token");
      for (auto& g : Grants) {
        if (g.Spent.count(presented)) {
          // Reuse: the whole grant ends.
          g.Revoked = true;
          g.Access.clear();
        }
        // A revoked grant keeps its Refresh text, so the Revoked test is what turns its newest
        // token down.
        if (!g.Revoked && g.Refresh == presented) grant = &g;
      }
      if (!grant) return {400, R"({"error":"invalid_grant"})"};
      grant->Spent.insert(grant->Refresh);
    }
    // With a stored grant of access-0 and refresh-0, sending refresh-0 gives access-1 and
    // refresh-1 while access-0 stays live; sending refresh-0 again clears both access tokens, and
    // refresh-1 then gets 400 as well.
    ++Issued;
    const std::string access = "access-" + std::to_string(Issued);
    grant->Refresh = "refresh-" + std::to_string(Issued);
    grant->Access.insert(access);
    return {200, R"({"access_token":")" + access + R"(","token_type":"Bearer","expires_in":3600,)" +
                     R"("refresh_token":")" + grant->Refresh + "\"}"};
  }

  // Passes a request on to target and copies the reply back.
  void pass(const std::string& target, const httplib::Request& req, httplib::Response& res) {
    httplib::Client client(target);
    httplib::Headers headers;
    // These three belong to the incoming connection; the client sets its own for the one to
    // target.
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

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(Port); }

  void handle(const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock lock(Mu);
      if (auto it = Forwards.find(req.path); it != Forwards.end()) {
        const std::string target = it->second;
        // The exchange with target runs unlocked, so other requests and the test's own calls go on
        // meanwhile; target is a copy because the map may change.
        lock.unlock();
        pass(target, req, res);
        return;
      }
    }
    oauthRequest r;
    r.Method = req.method;
    r.Path = req.path;
    if (const auto q = req.target.find('?'); q != std::string::npos) r.Query = req.target.substr(q + 1);
    for (const auto& h : req.headers) r.Headers.push_back(h);
    r.Body = req.body;

    // Copied out under the lock so that the hook runs without it and may call this server's
    // methods, which lock Mu themselves. A reply() made in the hook counts from the next request,
    // since this one's reply is already taken.
    std::function<void(const oauthRequest&)> hook;
    std::optional<oauthReply> reply;
    consentAnswer c;
    {
      std::lock_guard lock(Mu);
      Seen.push_back(r);
      if (auto it = Hooks.find(r.Path); it != Hooks.end()) hook = it->second;
      if (auto it = Replies.find(r.Path); it != Replies.end()) reply = it->second;
      c = Consent;
    }
    if (hook) hook(r);
    if (r.Path == "/oauth/token" || r.Path == "/oauth/revoke") {
      std::lock_guard lock(Mu);
      // Runs after the hook and replaces a stored reply, so rotateTokens() called in the hook
      // already counts for this request.
      if (Rotating) reply = rotate(r);
    }

    // The constructor stores no reply for this path, so Consent decides until a test sets one.
    if (!reply && r.Path == "/oauth/authorize") {
      // Send the browser back to the client with the decision.
      const url::formValues query = r.queryForm();
      url::formValues back{{"iss", {c.Iss.value_or(origin())}},
                     {"state", {url::firstValue(query, "state")}}};
      if (c.Error.empty())
        back["code"] = {c.Code};
      else
        back["error"] = {c.Error};
      reply = oauthReply{302, "", "text/plain",
                         url::firstValue(query, "redirect_uri") + "?" + url::encodeForm(back)};
    }
    if (!reply) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = reply->Status;
    if (!reply->Location.empty()) res.set_header("Location", reply->Location);
    res.set_content(reply->Body, reply->ContentType);
  }
};

oauthServer::oauthServer() : impl_(std::make_unique<implState>()) {
  implState& s = *impl_;
  s.Replies["/oauth/register"] = {201, R"({"client_id":"client-1"})"};
  s.Replies["/oauth/token"] = {
      200, R"({"access_token":"access-1","token_type":"Bearer","expires_in":3600,"refresh_token":"refresh-1"})"};
  s.Replies["/oauth/revoke"] = {200, "{}"};

  const auto handle = [&s](const httplib::Request& req, httplib::Response& res) {
    s.handle(req, res);
  };
  s.Server.Get(".*", handle);
  s.Server.Post(".*", handle);
  s.Server.Delete(".*", handle);
  // One request per connection: the program's HTTP client keeps idle
  // connections, and an idle one would hold up stopping the server.
  s.Server.set_keep_alive_max_count(1);
  // Bound before the thread starts, so the port is known when the constructor returns, and a
  // failure throws with no thread to join.
  s.Port = s.Server.bind_to_any_port("127.0.0.1");
  if (s.Port < 0) throw std::runtime_error("oauth server: cannot listen on 127.0.0.1");
  s.Thread = std::thread([&s] {
    s.Server.listen_after_bind();
    s.Ended = true;
  });
}

oauthServer::~oauthServer() {
  // Waits until the server runs, since a stop() before that could be missed and join() would then
  // wait on; Ended covers a listen that has already returned.
  implState& s = *impl_;
  while (!s.Server.is_running() && !s.Ended) std::this_thread::yield();
  s.Server.stop();
  s.Thread.join();
}

int oauthServer::port() const { return impl_->Port; }

std::string oauthServer::origin() const { return impl_->origin(); }

void oauthServer::reply(const std::string& path, oauthReply reply) {
  std::lock_guard lock(impl_->Mu);
  impl_->Replies[path] = std::move(reply);
}

void oauthServer::consent(consentAnswer consent) {
  std::lock_guard lock(impl_->Mu);
  impl_->Consent = std::move(consent);
}

void oauthServer::onRequest(const std::string& path,
                            std::function<void(const oauthRequest&)> hook) {
  std::lock_guard lock(impl_->Mu);
  // An empty hook switches the path's hook off, as handle tests it before the call.
  impl_->Hooks[path] = std::move(hook);
}

void oauthServer::rotateTokens(const std::string& access, const std::string& refresh) {
  std::lock_guard lock(impl_->Mu);
  // Nothing sets this back; a second call adds one more grant beside the others.
  impl_->Rotating = true;
  implState::codeGrant& g = impl_->Grants.emplace_back();
  g.Refresh = refresh;
  g.Access.insert(access);
}

bool oauthServer::live(const std::string& access) const {
  std::lock_guard lock(impl_->Mu);
  for (const auto& g : impl_->Grants)
    if (g.Access.count(access)) return true;
  return false;
}

void oauthServer::forward(const std::string& path, const std::string& origin) {
  std::lock_guard lock(impl_->Mu);
  impl_->Forwards[path] = origin;
}

std::vector<oauthRequest> oauthServer::requests() const {
  std::lock_guard lock(impl_->Mu);
  // A copy, made under the lock, stays steady while the server goes on adding requests.
  return impl_->Seen;
}

std::vector<oauthRequest> oauthServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->Mu);
  std::vector<oauthRequest> out;
  for (const auto& r : impl_->Seen)
    if (r.Path == path) out.push_back(r);
  return out;
}

}  // namespace tw::testing
