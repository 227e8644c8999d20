#include "account/login.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "account/callback.h"
#include "account/credentials.h"
#include "account/origin.h"
#include "account/random_token.h"
#include "account/token_client.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "net/http.h"
#include "net/url.h"
#include "text/base64.h"
#include "text/terminal.h"

namespace tw::account {
namespace {

// Registers this program as a public client that is sent back to
// redirectURI, and returns the client identifier. A client secret the
// service issues all the same joins secrets.
result<std::string> registerClient(http::httpClient& client, std::string_view origin,
                                   const std::string& redirectURI, text::knownSecrets& secrets) {
  json::jsonValue body = json::jsonValue::object();
  body["client_name"] = "Tarn Wick CLI";
  body["redirect_uris"] = json::jsonValue::array({redirectURI});
  body["token_endpoint_auth_method"] = "none";

  http::request request;
  request.Method = "POST";
  request.URL = std::string(origin) + "/oauth/register";
  request.setHeader("Content-Type", "application/json");
  request.Body = json::compact(body);

  auto reply = requestJSON(client, request);
  if (!reply) return std::unexpected(reply.error());
  if (auto secret = reply->find("client_secret"); secret != reply->end() && secret->is_string())
    secrets.add(secret->get_ref<const std::string&>());
  auto id = reply->find("client_id");
  if (id == reply->end() || !id->is_string()) return fail("missing client ID");
  return id->get<std::string>();
}

// The PKCE S256 challenge of a verifier: its SHA-256 in unpadded base64url.
std::string codeChallenge(const std::string& verifier) {
  const auto digest = crypto::sha256(verifier);
  return base64::encodeURLRaw(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The address of the authorization endpoint that signs the user in and
// approves clientID, asking for the tool endpoint's settings.
std::string authorizationURL(std::string_view origin, const std::string& clientID,
                             const std::string& redirectURI, const std::string& verifier,
                             const std::string& state) {
  const url::formValues query{
      {"client_id", {clientID}},
      {"code_challenge", {codeChallenge(verifier)}},
      {"code_challenge_method", {"S256"}},
      {"redirect_uri", {redirectURI}},
      {"resource", {toolEndpoint(origin)}},
      {"response_type", {"code"}},
      {"scope", {"settings:read settings:write"}},
      {"state", {state}},
  };
  return std::string(origin) + "/oauth/authorize?" + url::encodeForm(query);
}

// The authorization code the browser brings back to server by deadline.
result<std::string> waitForCode(callbackServer& server,
                                std::chrono::steady_clock::time_point deadline) {
  auto taken = server.handover().waitUntil(deadline);
  if (auto* failure = std::get_if<error>(&taken)) return std::unexpected(std::move(*failure));
  auto* code = std::get_if<std::string>(&taken);
  if (!code) return fail("sign-in timed out; run tarnwick login again");
  return std::move(*code);
}

}  // namespace

status login(std::string_view origin, const dependencies& deps, os::stream& err,
             const browserOpener& openBrowser) {
  // The listener comes first: its port is part of the redirect URI that
  // the client registers. The server (listener included) is closed on
  // every way out.
  auto opened = callbackServer::open(deps.Limits.HeaderRead);
  if (!opened) return std::unexpected(opened.error());
  callbackServer& server = **opened;
  const std::string redirectURI = server.redirectURI();

  auto clientID = registerClient(*deps.Client, origin, redirectURI, *deps.Secrets);
  if (!clientID) return std::unexpected(clientID.error());

  const std::string verifier = randomToken();
  const std::string state = randomToken();
  deps.Secrets->add(verifier);
  deps.Secrets->add(state);
  server.serve(state, std::string(origin));

  const std::string authorizeURL =
      authorizationURL(origin, *clientID, redirectURI, verifier, state);
  (void)err.write("Open this URL to sign in or create your account, then approve the CLI:\n" +
                  terminal::visible(authorizeURL) + "\n");
  if (openBrowser) openBrowser(authorizeURL);

  // The wait is counted from after the attempt to start the browser.
  auto code = waitForCode(server, std::chrono::steady_clock::now() + deps.Limits.SignIn);
  if (!code) return std::unexpected(code.error());
  deps.Secrets->add(*code);

  const url::formValues grant{
      {"client_id", {*clientID}},
      {"code", {*code}},
      {"code_verifier", {verifier}},
      {"grant_type", {"authorization_code"}},
      {"redirect_uri", {redirectURI}},
      {"resource", {toolEndpoint(origin)}},
  };
  // The code is spent only once its tokens can be stored: the record's
  // lock is taken first (the new record waits for a renewal or sign-out
  // under way in another run, so that run does not replace or delete it
  // afterwards), and the room for the record with it.
  credentials record;
  record.Base = std::string(origin);
  record.ClientID = *clientID;
  auto lock = lockRecord(*deps.Env, deps.Limits.Lock, folderMissing::Make);
  if (!lock) return std::unexpected(lock.error());
  if (auto ready = lock->prepareSave(updatedRecordBound(record)); !ready)
    return std::unexpected(ready.error());
  auto reply = exchange(*deps.Client, origin, grant);
  if (!reply) return std::unexpected(reply.error());
  if (auto stored = updateTokens(deps, record, *reply, *lock); !stored) return stored;

  (void)err.write("Connected to Tarn Wick.\n");
  return {};
}

}  // namespace tw::account
