/*
 * Runs the sign-in end to end over real HTTP: login registers a client with a test service, a
 * scripted browser follows the authorization URL to the loopback callback, and the code that comes
 * back is exchanged for tokens. The tests then check what came out of it: the error text, the
 * prompt output, the requests the service recorded and the bytes of the credentials file. The
 * fixture holds the replaceable pieces, so a test sets up its failure through the service's
 * replies, the limits or the browser hooks before it calls login. Failure cases also check that no
 * code was spent too early and that an earlier record survives.
 */
#include "account/login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/credentials.h"
#include "account/token_client.h"
#include "crypto/crypto.h"
#include "net/url.h"
#include "support/cli.h"
#include "support/file_size_limit.h"
#include "support/oauth_server.h"
#include "support/test_browser.h"
#include "text/base64.h"
#include "support/fakes.h"
#include "net/curl_client.h"

namespace tw::account {
namespace {

using testing::oauthReply;
using testing::oauthRequest;

// The clock stands still here, so a stored expiry can be compared exactly: a token that lasts 3600
// seconds is recorded as 1'700'003'600.
constexpr std::int64_t kNow = 1'700'000'000;
// These texts repeat login's output and the callback page byte for byte, and the tests compare
// them by equality, so a change of wording has to be made in both places.
const std::string kPrompt =
    "Open this URL to sign in or create your account, then approve the CLI:\n";
const std::string kConnected = "Connected to Tarn Wick.\n";
const std::string kSuccessPage =
    "Return to the CLI to finish connecting. You may close this window.\n";

// The keys of a query text in the order they are written.
std::vector<std::string> keysInOrder(std::string_view query) {
  // Walks the raw text rather than parsed values, so the order checked is the one in the URL
  // itself. For "a=1&b" it gives "a" then "b": a pair without '=' counts whole as the key, and a
  // missing '&' marks the last pair.
  std::vector<std::string> keys;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    keys.emplace_back(pair.substr(0, pair.find('=')));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return keys;
}

int portOf(const std::string& redirectURI) {
  const std::string prefix = "http://127.0.0.1:";
  if (redirectURI.rfind(prefix, 0) != 0) return -1;
  return std::stoi(redirectURI.substr(prefix.size()));
}

// A sign-in against the test service, with a browser that follows the
// authorization URL to the loopback callback (unless told not to) and a
// credentials folder of its own.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest() {
    // Both names lead to the same temporary folder, so the credentials file stays out of the
    // user's own settings whichever one the platform goes by.
    env_.set("XDG_CONFIG_HOME", config_.path());
    env_.set("AppData", config_.path());
    // The dependencies only point at these members and own none of them, so they have to live as
    // long as the fixture does.
    deps_.Env = &env_;
    deps_.Client = &client_;
    deps_.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    deps_.Secrets = &secrets_;
    // login calls this before it starts to wait, with the callback server already serving. The
    // redirect therefore arrives while login is still inside this call, and its code is kept until
    // the wait picks it up. The URL is recorded first so that the hook can read it from opened_.
    openBrowser_ = [this](const std::string& url) {
      opened_.push_back(url);
      if (beforeFollowing_) beforeFollowing_();
      if (follow_) page_ = browser_.open(url);
    };
  }

  // The qualified name is needed: inside the class, plain login would find this member and not the
  // function under test.
  status login() { return account::login(service_.origin(), deps_, err_, openBrowser_); }

  // An absent file gives nullopt, which keeps "nothing was stored" apart from an empty file.
  std::optional<std::string> storedFile() {
    std::string text;
    if (!testing::readFile(*configPath(env_), text)) return std::nullopt;
    return text;
  }

  // The state and redirect URI that the browser was sent to the service with.
  url::formValues authorizeQuery() {
    auto seen = service_.requests("/oauth/authorize");
    return seen.empty() ? url::formValues{} : seen.front().queryForm();
  }

  testing::oauthServer service_;
  testing::tempDir config_;
  testing::mapEnvironment env_;
  testing::stringStream err_;
  // Built from env_, so it must stay declared after it: members are initialized in the order of
  // declaration.
  http::curlClient client_{env_, {}};
  text::knownSecrets secrets_;
  account::dependencies deps_;
  browserOpener openBrowser_;
  testing::testBrowser browser_;
  // When false, the URL is recorded but never opened, so no code arrives and login runs into its
  // time limit.
  bool follow_ = true;
  std::function<void()> beforeFollowing_;
  std::vector<std::string> opened_;
  testing::page page_;
};

TEST_F(LoginTest, SignsInAndStoresTheTokens) {
  ASSERT_TRUE(login()) << err_.Text;

  // The prompt names the URL the browser was opened with.
  ASSERT_EQ(opened_.size(), 1u);
  const std::string url = opened_.front();
  // Equality over the whole output also shows that making the URL safe for the terminal left it
  // unchanged, so what the user copies is what the browser gets.
  EXPECT_EQ(err_.Text, kPrompt + url + "\n" + kConnected);
  EXPECT_EQ(page_.Body, kSuccessPage);

  // The authorization request: every parameter, in ascending key order.
  const std::string authorize = service_.origin() + "/oauth/authorize?";
  // Stops the test here on a wrong prefix, since the cut below relies on its length.
  ASSERT_EQ(url.rfind(authorize, 0), 0u) << url;
  const std::string query = url.substr(authorize.size());
  EXPECT_EQ(keysInOrder(query),
            (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method",
                                      "redirect_uri", "resource", "response_type", "scope",
                                      "state"}));
  // Checked in encoded form: the colons are escaped and the space between the two scopes is
  // written as '+'.
  EXPECT_NE(query.find("&scope=settings%3Aread+settings%3Awrite&"), std::string::npos) << query;
  const url::formValues asked = url::parseQuery(query);
  const std::string redirectURI = url::firstValue(asked, "redirect_uri");
  const int port = portOf(redirectURI);
  ASSERT_GT(port, 0) << redirectURI;
  EXPECT_EQ(redirectURI, "http://127.0.0.1:" + std::to_string(port) + "/callback");
  EXPECT_EQ(url::firstValue(asked, "client_id"), "client-1");
  EXPECT_EQ(url::firstValue(asked, "code_challenge_method"), "S256");
  EXPECT_EQ(url::firstValue(asked, "resource"), service_.origin() + "/mcp");
  EXPECT_EQ(url::firstValue(asked, "response_type"), "code");
  EXPECT_EQ(url::firstValue(asked, "state").size(), 43u);

  // The registration names that redirect URI.
  const auto registrations = service_.requests("/oauth/register");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].Method, "POST");
  EXPECT_EQ(registrations[0].header("Content-Type"), "application/json");
  // Compared as text, so the order of the keys and the absence of spaces count too.
  EXPECT_EQ(registrations[0].Body,
            R"({"client_name":"Tarn Wick CLI","redirect_uris":[")" + redirectURI +
                R"("],"token_endpoint_auth_method":"none"})");

  // The token request trades the code with the verifier behind the
  // challenge.
  const auto grants = service_.requests("/oauth/token");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(grants[0].hasHeader("Authorization"));
  const std::string verifier = url::firstValue(grants[0].form(), "code_verifier");
  ASSERT_EQ(verifier.size(), 43u);
  // The state travels in the browser's URL, so a verifier equal to it would be disclosed before
  // the exchange and the challenge would prove nothing.
  EXPECT_NE(verifier, url::firstValue(asked, "state"));
  const auto digest = crypto::sha256(verifier);
  EXPECT_EQ(url::firstValue(asked, "code_challenge"),
            base64::encodeURLRaw(std::string_view(reinterpret_cast<const char*>(digest.data()),
                                                  digest.size())));
  // The redirect URI and resource must be the same as in the authorization request, because the
  // code was issued for those.
  EXPECT_EQ(grants[0].Body, url::encodeForm({{"client_id", {"client-1"}},
                                             {"code", {"code-1"}},
                                             {"code_verifier", {verifier}},
                                             {"grant_type", {"authorization_code"}},
                                             {"redirect_uri", {redirectURI}},
                                             {"resource", {service_.origin() + "/mcp"}}}));

  EXPECT_EQ(storedFile(), encodeCredentials({service_.origin(), "client-1", "access-1",
                                             "refresh-1", kNow + 3600}));

  // Nothing secret is shown, and the loopback port is released.
  for (const std::string& secret : {verifier, std::string("code-1"), std::string("access-1"),
                                   std::string("refresh-1")})
    EXPECT_EQ(err_.Text.find(secret), std::string::npos) << secret;
  EXPECT_FALSE(testing::acceptsConnections(port));
}

// A client ID that is a number, null or absent ends in the same error, because only a string is
// accepted. The 201 reply gets as far as that check, so it counts as a success status. The checks
// after the loop cover the five attempts together: registration comes before the prompt, so
// nothing was printed, opened, exchanged or stored.
TEST_F(LoginTest, RegistrationFailures) {
  struct testCase {
    oauthReply Reply;
    std::string Error;
  };
  const testCase cases[] = {
      {{201, R"({"client_id":7})"}, "missing client ID"},
      {{200, R"({"client_id":null})"}, "missing client ID"},
      {{200, "{}"}, "missing client ID"},
      {{400, R"({"error":"invalid_client_metadata"})"},
       "request failed (400): invalid_client_metadata"},
      {{200, ""}, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reply.Body);
    service_.reply("/oauth/register", c.Reply);
    auto result = login();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.Error);
  }
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(err_.Text, "");
  EXPECT_TRUE(service_.requests("/oauth/token").empty());
  EXPECT_EQ(storedFile(), std::nullopt);
}

// Only the type of the client ID is checked, so an empty string is sent and stored like any other,
// and unknown members of the reply are ignored.
TEST_F(LoginTest, EmptyClientIDIsUsedAsGiven) {
  service_.reply("/oauth/register", {200, R"({"client_id":"","extra":1})"});
  ASSERT_TRUE(login()) << err_.Text;
  EXPECT_EQ(url::firstValue(service_.requests("/oauth/token").at(0).form(), "client_id"), "");
  EXPECT_EQ(storedFile(), encodeCredentials({service_.origin(), "", "access-1", "refresh-1",
                                             kNow + 3600}));
}

TEST_F(LoginTest, TimesOutAndReleasesThePort) {
  follow_ = false;
  deps_.Limits.SignIn = std::chrono::milliseconds(20);
  auto result = login();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sign-in timed out; run tarnwick login again");
  ASSERT_EQ(opened_.size(), 1u);
  // The prompt is written before the wait, so it remains after a timeout, without the
  // confirmation.
  EXPECT_EQ(err_.Text, kPrompt + opened_.front() + "\n");
  const int port = portOf(url::firstValue(
      url::parseQuery(opened_.front().substr(opened_.front().find('?') + 1)), "redirect_uri"));
  ASSERT_GT(port, 0);
  EXPECT_FALSE(testing::acceptsConnections(port));
  EXPECT_TRUE(service_.requests("/oauth/token").empty());
  EXPECT_EQ(storedFile(), std::nullopt);
}

// The refusal reaches login through the same handover as a code would, so the wait ends at once
// with that error and not at the time limit.
TEST_F(LoginTest, RefusedConnection) {
  service_.consent({.Code = "", .Error = "access_denied", .Iss = std::nullopt});
  auto result = login();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connection was not approved");
  EXPECT_EQ(page_.Body, "Connection cancelled. You may close this window.\n");
  EXPECT_TRUE(service_.requests("/oauth/token").empty());
  EXPECT_EQ(storedFile(), std::nullopt);
}

TEST_F(LoginTest, RejectedCallbacksKeepTheFlowWaiting) {
  // Before the real redirect, callbacks with a foreign state, a wrong
  // issuer and no code arrive; each is refused and the flow goes on.
  std::vector<int> statuses;
  // Runs inside openBrowser, when the server is already answering but the genuine redirect has not
  // been followed yet.
  beforeFollowing_ = [&] {
    const url::formValues asked = url::parseQuery(opened_.back().substr(opened_.back().find('?') + 1));
    const std::string callback = url::firstValue(asked, "redirect_uri");
    const std::string state = url::queryEscape(url::firstValue(asked, "state"));
    // The second callback below appends an escaped slash to this value: the issuer is then the
    // origin plus "/", and even that small difference is refused.
    const std::string iss = url::queryEscape(service_.origin());
    for (const std::string& q : {"code=evil&state=forged&iss=" + iss,
                                "code=evil&state=" + state + "&iss=" + iss + "%2F",
                                "state=" + state + "&iss=" + iss})
      statuses.push_back(browser_.fetch("GET", callback + "?" + q).Status);
  };
  ASSERT_TRUE(login()) << err_.Text;
  EXPECT_EQ(statuses, (std::vector<int>{400, 400, 400}));
  // The forged callbacks carried "evil", so "code-1" shows that none of them was handed over,
  // although two of them had the right state.
  EXPECT_EQ(url::firstValue(service_.requests("/oauth/token").at(0).form(), "code"), "code-1");
}

TEST_F(LoginTest, CallbackDuringTheExchangeIsAnsweredAndIgnored) {
  testing::testBrowser second;
  std::mutex mu;
  testing::page secondPage;
  // The hook runs while login is blocked in the token request. The callback server closes only
  // when login returns, so it can still answer, and the matching state and issuer earn this late
  // code the success page although nobody takes it.
  service_.onRequest("/oauth/token", [&](const oauthRequest&) {
    const url::formValues asked = authorizeQuery();
    std::lock_guard lock(mu);
    secondPage = second.fetch(
        "GET", url::firstValue(asked, "redirect_uri") + "?" +
                   url::encodeForm({{"code", {"code-2"}},
                                    {"iss", {service_.origin()}},
                                    {"state", {url::firstValue(asked, "state")}}}));
  });
  ASSERT_TRUE(login()) << err_.Text;
  // The hook writes secondPage under this mutex, so it is read under it as well.
  std::lock_guard lock(mu);
  EXPECT_EQ(secondPage.Status, 200);
  EXPECT_EQ(secondPage.Body, kSuccessPage);
  const auto grants = service_.requests("/oauth/token");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(url::firstValue(grants[0].form(), "code"), "code-1");
}

// By the time the exchange fails, the lock is held and room for the new record has been prepared,
// and neither may disturb the record in place. An empty access token is treated as a missing one.
TEST_F(LoginTest, TokenFailureKeepsTheStoredRecord) {
  const credentials earlier{"https://other.example", "old-client", "old-access", "old-refresh", 5};
  ASSERT_TRUE(save(env_, earlier));
  const std::string before = encodeCredentials(earlier);
  struct testCase {
    oauthReply Reply;
    std::string Error;
  };
  const testCase cases[] = {
      {{400, R"({"error":"invalid_grant"})"}, "request failed (400): invalid_grant"},
      {{200, R"({"access_token":"","refresh_token":"r"})"}, "missing access token"},
      {{200, ""}, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reply.Body);
    service_.reply("/oauth/token", c.Reply);
    auto result = login();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.Error);
    EXPECT_EQ(storedFile(), before);
  }
  // The output of the three attempts piles up in err_, so one search at the end covers them all.
  EXPECT_EQ(err_.Text.find(kConnected), std::string::npos);
}

// The code is exchanged, and the new record saved, under the record's
// lock: while another run holds it (renewing or signing out), the sign-in
// waits, here up to a limit of zero, and then neither spends the code nor
// writes anything.
TEST_F(LoginTest, SaveWaitsForTheRecordsLock) {
  const credentials earlier{"https://other.example", "old-client", "old-access", "old-refresh", 5};
  ASSERT_TRUE(save(env_, earlier));
  deps_.Limits.Lock = std::chrono::milliseconds(0);
  {
    // The save above has made the folder, so the lock can be taken without creating it. It is held
    // until the end of this block.
    auto held = lockRecord(env_, std::chrono::milliseconds(0), folderMissing::Fail);
    ASSERT_TRUE(held) << held.error().message();
    auto result = login();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "lock " + *configPath(env_) + ".lock: timed out after 0s");
    EXPECT_EQ(storedFile(), encodeCredentials(earlier));
    EXPECT_EQ(err_.Text.find(kConnected), std::string::npos);
    EXPECT_TRUE(service_.requests("/oauth/token").empty());
  }
  // The limit is still zero, so this attempt succeeds only because the lock was released with the
  // block above.
  ASSERT_TRUE(login()) << err_.Text;
  EXPECT_NE(storedFile(), encodeCredentials(earlier));
}

#ifndef _WIN32
// The room for the new record is taken before the code is exchanged: on a
// disk without it, the code is not spent and the earlier record stays.
TEST_F(LoginTest, CodeIsNotSpentWithoutRoomForTheRecord) {
  const credentials earlier{"https://other.example", "old-client", "old-access", "old-refresh", 5};
  ASSERT_TRUE(save(env_, earlier));
  // Declared outside the block so that the outcome can be examined, and the file read back, once
  // the size limit is lifted.
  status result;
  {
    // A limit of kMaxReplyBytes is enough to make the preparation fail, because the room asked for
    // is larger than that. The "write " prefix below shows that the sign-in stopped at this step.
    testing::fileSizeLimit limit(kMaxReplyBytes);
    ASSERT_TRUE(limit.ok());
    result = login();
  }
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("write ")) << result.error().message();
  EXPECT_TRUE(service_.requests("/oauth/token").empty());
  EXPECT_EQ(storedFile(), encodeCredentials(earlier));
}
#endif

}  // namespace
}  // namespace tw::account
