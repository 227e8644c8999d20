#include "account/token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "account/credentials.h"
#include "platform/files.h"
#include "support/cli.h"
#include "support/credentials_folder.h"
#include "support/oauth_server.h"

namespace tw::account {
namespace {

// A reply of the token endpoint.
testing::OAuthReply tokenReply(int status, std::string body) {
  testing::OAuthReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

using testing::kNowSeconds;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

class AccessTokenTest : public testing::CredentialsFolderTest {
 protected:
  // Stores a record for base, by default the test server's origin.
  void store(std::int64_t expires, const std::string& base) {
    ASSERT_TRUE(save(env_, {base, "client-1", "stored-access", "stored-refresh", expires}));
  }
  void store(std::int64_t expires) { store(expires, server_.origin()); }
  // The bodies posted to the token endpoint, in order.
  std::vector<std::string> renewals() const {
    std::vector<std::string> bodies;
    for (const auto& r : server_.requests("/oauth/token")) bodies.push_back(r.body);
    return bodies;
  }
  std::string renewalBody(const std::string& refresh) const {
    return "client_id=client-1&grant_type=refresh_token&refresh_token=" + refresh +
           "&resource=http%3A%2F%2F127.0.0.1%3A" + std::to_string(server_.port()) + "%2Fmcp";
  }

  testing::OAuthServer server_;
};

TEST_F(AccessTokenTest, EnvironmentTokenAsGiven) {
  // Neither the configuration folder nor a stored record is looked at.
  env_.unset("XDG_CONFIG_HOME");
  env_.unset("HOME");
  env_.unset("AppData");
  env_.set("TARNWICK_TOKEN", "  api key  ");
  auto got = accessToken(server_.origin(), ctx_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "  api key  ");

  env_.set("XDG_CONFIG_HOME", tmp_.path());
  env_.set("HOME", tmp_.path());
  env_.set("AppData", tmp_.path());
  store(0, "https://other.example");
  got = accessToken(server_.origin(), ctx_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "  api key  ");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AccessTokenTest, NoUsableRecord) {
  const char* const kLogin = "run tarnwick login or set TARNWICK_TOKEN";
  struct Case {
    const char* name;
    std::function<void()> setUp;
  };
  const Case cases[] = {
      {"no file", [] {}},
      {"empty TARNWICK_TOKEN", [this] { env_.set("TARNWICK_TOKEN", ""); }},
      {"no configuration folder",
       [this] {
         env_.unset("XDG_CONFIG_HOME");
         env_.unset("HOME");
         env_.unset("AppData");
       }},
      {"malformed file",
       [this] {
         store(kMax);
         testing::writeFile(file(), "{\"token\":\"a\"} x");
       }},
      {"empty file",
       [this] {
         store(kMax);
         testing::writeFile(file(), "");
       }},
      {"file of the wrong shape",
       [this] {
         store(kMax);
         testing::writeFile(file(), R"({"expires_at":"soon"})");
       }},
      {"folder where the file belongs",
       [this] { std::filesystem::create_directories(file()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(files::join(tmp_.path(), "tarnwick"));
    env_ = MapEnvironment(
        {{"XDG_CONFIG_HOME", tmp_.path()}, {"HOME", tmp_.path()}, {"AppData", tmp_.path()}});
    c.setUp();
    auto got = accessToken(server_.origin(), ctx_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kLogin);
    EXPECT_EQ(got.error().cause(), nullptr);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AccessTokenTest, AnotherServer) {
  const std::string origin = server_.origin();
  const std::string bases[] = {
      "https://api.example",
      "HTTP://127.0.0.1:" + std::to_string(server_.port()),
      origin + "/",
      "",
  };
  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    store(0, base);
    const std::string before = contents();
    auto got = accessToken(origin, ctx_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "stored credentials belong to another server; sign in again");
    EXPECT_EQ(contents(), before);
  }
  EXPECT_TRUE(server_.requests().empty());
}

struct DueCase {
  const char* name;
  std::int64_t expires;
  bool renew;
};

TEST_F(AccessTokenTest, RenewalDue) {
  const DueCase cases[] = {
      {"expires in 61 seconds", kNowSeconds + 61, false},
      {"expires in 60 seconds", kNowSeconds + 60, true},
      {"expires in 59 seconds", kNowSeconds + 59, true},
      {"expired", kNowSeconds - 1, true},
      {"expiry zero", 0, true},
      {"earliest expiry", kMin, true},
      {"earliest expiry plus margin", kMin + 60, true},
      {"latest expiry", kMax, false},
  };
  server_.reply("/oauth/token",
                tokenReply(200, R"({"access_token":"new-access","refresh_token":"new-refresh",)"
                                R"("expires_in":3600.5})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.expires);
    const std::size_t before = renewals().size();
    auto got = accessToken(server_.origin(), ctx_);
    ASSERT_TRUE(got) << got.error().message();
    const auto requests = renewals();
    if (!c.renew) {
      EXPECT_EQ(*got, "stored-access");
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    EXPECT_EQ(*got, "new-access");
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back(), renewalBody("stored-refresh"));
    EXPECT_EQ(contents(), encodeCredentials({server_.origin(), "client-1", "new-access",
                                             "new-refresh", kNowSeconds + 3600}));
  }
}

TEST_F(AccessTokenTest, RenewalWithoutRefreshTokenThenAgain) {
  // The first renewal stores an empty refresh token; the next one sends it.
  server_.reply("/oauth/token",
                tokenReply(200, R"({"access_token":"new-access","expires_in":30})"));
  store(0);
  auto got = accessToken(server_.origin(), ctx_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(contents(), encodeCredentials({server_.origin(), "client-1", "new-access", "",
                                           kNowSeconds + 30}));

  server_.reply("/oauth/token", tokenReply(400, R"({"error":"invalid_request"})"));
  got = accessToken(server_.origin(), ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "sign in again: request failed (400): invalid_request");
  const auto requests = renewals();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], renewalBody(""));
}

struct FailureCase {
  const char* name;
  int status;
  std::string body;
  std::string error;
  bool wrapped;
};

TEST_F(AccessTokenTest, RenewalFailureKeepsFile) {
  const FailureCase cases[] = {
      {"refused grant", 400, R"({"error":"invalid_grant"})",
       "sign in again: request failed (400): invalid_grant", true},
      {"not json", 502, "<html>Bad Gateway</html>",
       "sign in again: invalid character '<' looking for beginning of value", true},
      {"empty body", 200, "", "sign in again: EOF", true},
      {"no access token", 200, R"({"refresh_token":"r2","expires_in":60})",
       "missing access token", false},
      {"empty access token", 200, R"({"access_token":""})", "missing access token", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reply("/oauth/token", tokenReply(c.status, c.body));
    store(kNowSeconds);
    const std::string before = contents();
    auto got = accessToken(server_.origin(), ctx_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    if (c.wrapped) {
      ASSERT_NE(got.error().cause(), nullptr);
      EXPECT_EQ("sign in again: " + got.error().cause()->message(), c.error);
    } else {
      EXPECT_EQ(got.error().cause(), nullptr);
    }
    EXPECT_EQ(got.error().message().find("stored-"), std::string::npos);
    EXPECT_EQ(contents(), before);
  }
}

TEST_F(AccessTokenTest, RenewalWithoutServer) {
  std::string origin;
  {
    testing::OAuthServer gone;
    origin = gone.origin();
  }
  store(0, origin);
  const std::string before = contents();
  auto got = accessToken(origin, ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("sign in again: ", 0), 0u) << got.error().message();
  EXPECT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(contents(), before);
}

}  // namespace
}  // namespace tw::account
