#include "account/token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/credentials.h"
#include "account/token_client.h"
#include "net/url.h"
#include "os/files.h"
#include "support/cli.h"
#include "support/credentials_folder.h"
#include "support/file_size_limit.h"
#include "support/oauth_server.h"
#include "support/fakes.h"
#include "net/curl_client.h"

namespace tw::account {
namespace {

// A reply of the token endpoint.
testing::scriptedReply tokenReply(int status, std::string body) {
  testing::scriptedReply r;
  r.Status = status;
  r.Headers = {{"Content-Type", "application/json"}};
  r.Body = std::move(body);
  return r;
}

// A successful renewal's reply.
testing::scriptedReply renewedReply() {
  return tokenReply(200, R"({"access_token":"new-access","refresh_token":"new-refresh",)"
                         R"("expires_in":3600})");
}

using testing::kNowSeconds;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The rules of a stored token and its renewal, with the service's token
// endpoint played by a scripted client: only its replies matter here.
class AccessTokenTest : public testing::CredentialsFolderTest {
 protected:
  // What the account operations take, as the base fixture's deps() but
  // with the scripted client.
  const account::dependencies& deps() {
    deps_.Client = &service_;
    return deps_;
  }
  // Stores a record for base, by default the service's origin.
  void store(std::int64_t expires, const std::string& base) {
    ASSERT_TRUE(save(env_, {base, "client-1", "stored-access", "stored-refresh", expires}));
  }
  void store(std::int64_t expires) { store(expires, kOrigin); }
  // Answers every request from now on with reply.
  void answer(const testing::scriptedReply& reply) {
    service_.respond([reply](const http::request&) { return reply; });
  }
  // The bodies posted to the token endpoint of client, in order.
  static std::vector<std::string> renewalsOf(const testing::scriptedClient& client) {
    std::vector<std::string> bodies;
    for (const auto& r : client.requests())
      if (r.URL == kOrigin + "/oauth/token") bodies.push_back(r.Body);
    return bodies;
  }
  std::vector<std::string> renewals() const { return renewalsOf(service_); }
  std::string renewalBody(const std::string& refresh) const {
    return "client_id=client-1&grant_type=refresh_token&refresh_token=" + refresh +
           "&resource=http%3A%2F%2F127.0.0.1%3A8080%2Fmcp";
  }

  // The service's origin, where nothing is ever sent.
  inline static const std::string kOrigin = "http://127.0.0.1:8080";
  testing::scriptedClient service_;
};

TEST_F(AccessTokenTest, EnvironmentTokenAsGiven) {
  // Neither the configuration folder nor a stored record is looked at.
  env_.unset("XDG_CONFIG_HOME");
  env_.unset("HOME");
  env_.unset("AppData");
  env_.set("TARNWICK_TOKEN", "  api key  ");
  auto got = accessToken(kOrigin, deps());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "  api key  ");

  env_.set("XDG_CONFIG_HOME", tmp_.path());
  env_.set("HOME", tmp_.path());
  env_.set("AppData", tmp_.path());
  store(0, "https://other.example");
  got = accessToken(kOrigin, deps());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "  api key  ");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AccessTokenTest, NoUsableRecord) {
  const char* const kLogin = "run tarnwick login or set TARNWICK_TOKEN";
  struct testCase {
    const char* Name;
    std::function<void()> SetUp;
  };
  const testCase cases[] = {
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
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(files::join(tmp_.path(), "tarnwick"));
    env_ = testing::mapEnvironment(
        {{"XDG_CONFIG_HOME", tmp_.path()}, {"HOME", tmp_.path()}, {"AppData", tmp_.path()}});
    c.SetUp();
    auto got = accessToken(kOrigin, deps());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kLogin);
    EXPECT_EQ(got.error().cause(), nullptr);
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AccessTokenTest, AnotherServer) {
  const std::string origin = kOrigin;
  const std::string bases[] = {
      "https://api.example",
      "HTTP://127.0.0.1:8080",
      origin + "/",
      "",
  };
  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    store(0, base);
    const std::string before = contents();
    auto got = accessToken(origin, deps());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "stored credentials belong to another server; sign in again");
    EXPECT_EQ(contents(), before);
  }
  EXPECT_TRUE(service_.requests().empty());
}

struct dueCase {
  const char* Name;
  std::int64_t Expires;
  bool Renew;
};

TEST_F(AccessTokenTest, RenewalDue) {
  const dueCase cases[] = {
      {"expires in 61 seconds", kNowSeconds + 61, false},
      {"expires in 60 seconds", kNowSeconds + 60, true},
      {"expires in 59 seconds", kNowSeconds + 59, true},
      {"expired", kNowSeconds - 1, true},
      {"expiry zero", 0, true},
      {"earliest expiry", kMin, true},
      {"earliest expiry plus margin", kMin + 60, true},
      {"latest expiry", kMax, false},
  };
  answer(tokenReply(200, R"({"access_token":"new-access","refresh_token":"new-refresh",)"
                         R"("expires_in":3600.5})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    store(c.Expires);
    const std::size_t before = renewals().size();
    auto got = accessToken(kOrigin, deps());
    ASSERT_TRUE(got) << got.error().message();
    const auto requests = renewals();
    if (!c.Renew) {
      EXPECT_EQ(*got, "stored-access");
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    EXPECT_EQ(*got, "new-access");
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back(), renewalBody("stored-refresh"));
    EXPECT_EQ(contents(), encodeCredentials({kOrigin, "client-1", "new-access",
                                             "new-refresh", kNowSeconds + 3600}));
  }
}

TEST_F(AccessTokenTest, RenewalWithoutRefreshTokenThenAgain) {
  // The first renewal stores an empty refresh token; the next one sends it.
  answer(tokenReply(200, R"({"access_token":"new-access","expires_in":30})"));
  store(0);
  auto got = accessToken(kOrigin, deps());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(contents(), encodeCredentials({kOrigin, "client-1", "new-access", "",
                                           kNowSeconds + 30}));

  answer(tokenReply(400, R"({"error":"invalid_request"})"));
  got = accessToken(kOrigin, deps());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "sign in again: request failed (400): invalid_request");
  const auto requests = renewals();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], renewalBody(""));
}

struct failureCase {
  const char* Name;
  int Status;
  std::string Body;
  std::string Error;
  bool Wrapped;
};

TEST_F(AccessTokenTest, RenewalFailureKeepsFile) {
  const failureCase cases[] = {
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
    SCOPED_TRACE(c.Name);
    answer(tokenReply(c.Status, c.Body));
    store(kNowSeconds);
    const std::string before = contents();
    auto got = accessToken(kOrigin, deps());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.Error);
    if (c.Wrapped) {
      ASSERT_NE(got.error().cause(), nullptr);
      EXPECT_EQ("sign in again: " + got.error().cause()->message(), c.Error);
    } else {
      EXPECT_EQ(got.error().cause(), nullptr);
    }
    EXPECT_EQ(got.error().message().find("stored-"), std::string::npos);
    EXPECT_EQ(contents(), before);
  }
}

// Over the network: the libcurl client's failure to reach the service.
TEST_F(AccessTokenTest, RenewalWithoutServer) {
  std::string origin;
  {
    testing::oauthServer gone;
    origin = gone.origin();
  }
  store(0, origin);
  const std::string before = contents();
  auto got = accessToken(origin, CredentialsFolderTest::deps());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("sign in again: ", 0), 0u) << got.error().message();
  EXPECT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(contents(), before);
}

// What a run that found its token due meets once it holds the lock: the
// record as another run may have left it meanwhile.
struct lockedCase {
  const char* Name;
  std::optional<credentials> Now;  // the record on disk then; none: deleted
  std::string Token;               // what the run uses; empty: error
  std::string Error;
  std::string RefreshSent;  // the refresh token of a renewal; empty: none
};

TEST_F(AccessTokenTest, RenewalReadsTheRecordAgainUnderTheLock) {
  const std::string origin = kOrigin;
  const lockedCase cases[] = {
      {"renewed by another run",
       credentials{origin, "client-1", "their-access", "their-refresh", kNowSeconds + 3600},
       "their-access", "", ""},
      {"signed in anew", credentials{origin, "client-2", "fresh-access", "fresh-refresh", kMax},
       "fresh-access", "", ""},
      {"signed in anew, due as well",
       credentials{origin, "client-2", "fresh-access", "fresh-refresh", 0}, "new-access", "",
       "fresh-refresh"},
      {"signed in to another server",
       credentials{"https://other.example", "c", "a", "r", kMax}, "",
       "stored credentials belong to another server; sign in again", ""},
      {"signed out", std::nullopt, "", "run tarnwick login or set TARNWICK_TOKEN", ""},
  };
  answer(renewedReply());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The run read a due record first ...
    store(0);
    // ... and another run changed it before this one had the lock.
    if (c.Now)
      ASSERT_TRUE(save(env_, *c.Now));
    else
      std::filesystem::remove(file());
    const std::size_t before = renewals().size();

    auto got = renewStored(origin, deps());
    if (c.Token.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.Error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.Token);
    }
    const auto requests = renewals();
    if (c.RefreshSent.empty()) {
      EXPECT_EQ(requests.size(), before);
      if (c.Now) {
        EXPECT_EQ(contents(), encodeCredentials(*c.Now));
      }
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    const url::formValues form = url::parseQuery(requests.back());
    EXPECT_EQ(url::firstValue(form, "refresh_token"), c.RefreshSent);
    EXPECT_EQ(url::firstValue(form, "client_id"), c.Now->ClientID);
  }
  // A folder gone altogether is a record gone.
  std::filesystem::remove_all(files::join(tmp_.path(), "tarnwick"));
  auto got = renewStored(origin, deps());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "run tarnwick login or set TARNWICK_TOKEN");
  EXPECT_FALSE(std::filesystem::exists(files::join(tmp_.path(), "tarnwick")));
}

// A due token waits for the lock, up to its limit; one that is not due
// never does.
TEST_F(AccessTokenTest, LockHeldByAnotherRun) {
  deps_.Limits.Lock = std::chrono::milliseconds(0);
  store(kNowSeconds + 61);
  auto held = lockRecord(env_, std::chrono::milliseconds(0), folderMissing::Fail);
  ASSERT_TRUE(held) << held.error().message();

  auto got = accessToken(kOrigin, deps());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "stored-access");

  testing::writeFile(file(), encodeCredentials({kOrigin, "client-1", "stored-access",
                                                 "stored-refresh", kNowSeconds + 60}));
  const std::string before = contents();
  got = accessToken(kOrigin, deps());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lock " + file() + ".lock: timed out after 0s");
  EXPECT_EQ(contents(), before);
  EXPECT_TRUE(service_.requests().empty());
}

// Runs that find the same token due at once renew it once between them.
TEST_F(AccessTokenTest, SimultaneousRenewalsSendOneRequest) {
  answer(renewedReply());
  store(0);
  constexpr int kRuns = 8;
  std::vector<result<std::string>> got(kRuns, fail("not run"));
  // Each run has its own HTTP client and secrets, as separate processes
  // do.
  std::vector<testing::scriptedClient> clients(kRuns);
  for (auto& client : clients)
    client.respond([](const http::request&) { return renewedReply(); });
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&, i] {
      text::knownSecrets secrets;
      const account::dependencies deps{&env_, &clients[static_cast<std::size_t>(i)], deps_.Now,
                                       &secrets, {}};
      got[static_cast<std::size_t>(i)] = accessToken(kOrigin, deps);
    });
  for (auto& t : runs) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(*g, "new-access");
  }
  std::vector<std::string> sent;
  for (const auto& client : clients)
    for (auto& body : renewalsOf(client)) sent.push_back(std::move(body));
  EXPECT_EQ(sent, std::vector<std::string>{renewalBody("stored-refresh")});
}

#ifndef _WIN32
// A renewal whose save might not be made fails before the refresh token is
// spent: the grant stays usable for the next run. The room is that of the
// longest record a reply within its cap can give, not that of the record
// it replaces: tokens may come back longer.
TEST_F(AccessTokenTest, SaveThatCannotBeMadeSpendsNoRefreshToken) {
  struct testCase {
    const char* Name;
    std::size_t Token;  // bytes of the stored access token
    rlim_t Room;        // bytes a file may grow to
  } cases[] = {
      {"no room for the record as it is", 3000, 1024},
      // The reply that would come back holds an access token encoding to
      // 1.2 MB ("<" is written \u003c).
      {"room for the record as it is, not for longer tokens", 100, kMaxReplyBytes},
  };
  answer(tokenReply(200, R"({"access_token":")" + std::string(200000, '<') +
                             R"(","refresh_token":"new-refresh","expires_in":3600})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(save(env_, {kOrigin, "client-1", std::string(c.Token, 'a'),
                            "stored-refresh", 0}));
    const std::string before = contents();
    result<std::string> got;
    {
      testing::fileSizeLimit limit(c.Room);
      ASSERT_TRUE(limit.ok());
      got = accessToken(kOrigin, deps());
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(
        "write " + files::join(files::join(tmp_.path(), "tarnwick"), ".credentials.json.tmp-")))
        << got.error().message();
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_EQ(contents(), before);
  }
}
#endif

}  // namespace
}  // namespace tw::account
