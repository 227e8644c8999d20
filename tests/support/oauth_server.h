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
struct oauthRequest {
  std::string Method;
  std::string Path;
  std::string Query;  // the raw query, without "?"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first value of a header (names compared without regard to case),
  // or the empty text.
  std::string header(std::string_view name) const;
  // Whether the request carried the header at all.
  bool hasHeader(std::string_view name) const;
  // The query decoded as a form; form() does the same for the body.
  url::formValues queryForm() const { return url::parseQuery(Query); }
  url::formValues form() const { return url::parseQuery(Body); }
};

// How an endpoint answers.
struct oauthReply {
  oauthReply() = default;
  oauthReply(int status_, std::string body_, std::string contentType_ = "application/json",
             std::string location_ = "")
      : Status(status_),
        Body(std::move(body_)),
        ContentType(std::move(contentType_)),
        Location(std::move(location_)) {}

  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::string Location;  // sent as Location when not empty
};

// What the authorization endpoint does when no reply is set for it: it
// redirects to the request's redirect_uri with the request's state, "iss"
// and either "code" or, when error is not empty, "error".
struct consentAnswer {
  std::string Code = "code-1";
  std::string Error;
  // The "iss" sent back; the server's origin when unset.
  std::optional<std::string> Iss;
};

class oauthServer {
 public:
  // Default replies: "/oauth/register" 201 {"client_id":"client-1"};
  // "/oauth/token" 200 with "access-1", "refresh-1" and an "expires_in" of
  // 3600; "/oauth/revoke" 200 {}; "/oauth/authorize" the consentAnswer redirect.
  // Any other path: 404.
  oauthServer();
  ~oauthServer();
  oauthServer(const oauthServer&) = delete;
  oauthServer& operator=(const oauthServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT".
  std::string origin() const;

  // Replaces the reply of the endpoint at path from now on.
  void reply(const std::string& path, oauthReply reply);
  // Sets how the authorization endpoint redirects (when it has no reply).
  void consent(consentAnswer consent);
  // Runs hook for each request to path after it is recorded and before it
  // is answered, on the server's thread.
  void onRequest(const std::string& path, std::function<void(const oauthRequest&)> hook);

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
  std::vector<oauthRequest> requests() const;
  std::vector<oauthRequest> requests(const std::string& path) const;

 private:
  struct implState;
  std::unique_ptr<implState> impl_;
};

}  // namespace tw::testing
