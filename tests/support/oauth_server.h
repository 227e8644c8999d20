// A stand-in for the service's OAuth endpoints on 127.0.0.1 with a
// system-chosen port: client registration, authorization, token and
// revocation. It records every request, answers each endpoint with a reply
// that tests can replace, and lets a test act while a request is held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/url.h"

namespace tw::testing {

// One request as the server received it.
struct OAuthRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (names compared without regard to case),
  // or the empty text.
  std::string header(std::string_view name) const;
  // Whether the request carried the header at all.
  bool hasHeader(std::string_view name) const;
  // The query decoded as a form; form() does the same for the body.
  url::Form queryForm() const { return url::parseQuery(query); }
  url::Form form() const { return url::parseQuery(body); }
};

// How an endpoint answers.
struct OAuthReply {
  OAuthReply() = default;
  OAuthReply(int status_, std::string body_, std::string contentType_ = "application/json",
             std::string location_ = "")
      : status(status_),
        body(std::move(body_)),
        contentType(std::move(contentType_)),
        location(std::move(location_)) {}

  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string location;  // sent as Location when not empty
};

// What the authorization endpoint does when no reply is set for it: it
// redirects to the request's redirect_uri with the request's state, "iss"
// and either "code" or, when error is not empty, "error".
struct Consent {
  std::string code = "code-1";
  std::string error;
  // The "iss" sent back; the server's origin when unset.
  std::optional<std::string> iss;
};

class OAuthServer {
 public:
  // Default replies: "/oauth/register" 201 {"client_id":"client-1"};
  // "/oauth/token" 200 with "access-1", "refresh-1" and an "expires_in" of
  // 3600; "/oauth/revoke" 200 {}; "/oauth/authorize" the Consent redirect.
  // Any other path: 404.
  OAuthServer();
  ~OAuthServer();
  OAuthServer(const OAuthServer&) = delete;
  OAuthServer& operator=(const OAuthServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT".
  std::string origin() const;

  // Replaces the reply of the endpoint at path from now on.
  void reply(const std::string& path, OAuthReply reply);
  // Sets how the authorization endpoint redirects (when it has no reply).
  void consent(Consent consent);
  // Runs hook for each request to path after it is recorded and before it
  // is answered, on the server's thread.
  void onRequest(const std::string& path, std::function<void(const OAuthRequest&)> hook);

  // Makes the token endpoint act as a service that rotates refresh tokens
  // and revokes a whole grant when one of its spent refresh tokens comes
  // back. The grant the test stored holds access and refresh. Each
  // authorization code starts a grant; each grant answered with the
  // grant's current refresh token gets "access-N" and "refresh-N" (N
  // counting from 1 over all grants) with an "expires_in" of 3600; a spent
  // refresh token gets 400 {"error":"invalid_grant"} and ends every token
  // of its grant; an unknown one gets the same. Revoking an access token
  // ends it.
  void rotateTokens(const std::string& access, const std::string& refresh);
  // Whether an access token of the rotating endpoint still works.
  bool live(const std::string& access) const;

  // Passes requests to path on to origin (same method, path, headers and
  // body) and gives back the reply's status, Content-Type, Mcp-Session-Id
  // and body, so that one origin serves a protocol endpoint as well.
  void forward(const std::string& path, const std::string& origin);

  // Every request so far, or those to one path, in order of arrival.
  std::vector<OAuthRequest> requests() const;
  std::vector<OAuthRequest> requests(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::testing
