/*
 * Drives logout from a prepared credentials folder to its end and checks the returned status, the
 * files left behind and the requests sent. The table test saves a record or raw text, plants a
 * leftover save beside it and runs logout through a real curl client against a local OAuth server.
 * The second test calls logout while it holds the record's lock itself, with a scripted client as
 * the service, and again after the release.
 */
#include "account/logout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "account/credentials.h"
#include "os/files.h"
#include "support/cli.h"
#include "support/oauth_server.h"
#include "support/fakes.h"
#include "net/curl_client.h"

namespace tw::account {
namespace {

using testing::oauthReply;

const std::string kOtherServer =
    "stored credentials belong to another server; set TARNWICK_URL to that server to log out";

// What a sign-out takes from its run: env, an HTTP client built from it and
// the run's secrets.
struct signOut {
  // Deps points at env and at this object's own members, so env must outlive the object, and a
  // copy's Deps would still point into the original.
  explicit signOut(const os::environment& env) : Client(env, {}) {
    Deps.Env = &env;
    Deps.Client = &Client;
    Deps.Secrets = &Secrets;
  }
  http::curlClient Client;
  text::knownSecrets Secrets;
  dependencies Deps;
};

// One row: the state logout starts from, the server's answer and the expected outcome. Rows fill
// the members by position, so the order of the members matters.
struct logoutCase {
  const char* Name;
  // The credentials file: a record for the service (Base filled in by the
  // test), raw text, or nothing.
  std::optional<credentials> Record;
  std::optional<std::string> RawFile;
  std::optional<oauthReply> RevokeReply;
  bool Unreachable = false;
  std::string Error;  // empty: success
  bool FileKept = false;
  std::string RevokeBody;  // empty: no revocation request
};

TEST(Logout, Table) {
  const credentials stored{"", "client-1", "access-1", "refresh-1", 1'700'000'000};
  credentials expired = stored;
  expired.Token = "expired-access";
  // One second after the epoch, so long due for renewal; logout does not look at Expires and must
  // send the token as it is.
  expired.Expires = 1;
  credentials elsewhere = stored;
  elsewhere.Base = "https://other.example";
  credentials noClient = stored;
  noClient.ClientID = "";

  // The reply rows follow requestJSON, which decodes the body before it looks at the status: 201
  // with "null" counts as an empty object and succeeds, while 200 with an empty body fails with
  // "EOF" and keeps the file. A 302 fails like any status from 300 up, and its error member
  // supplies the end of the message.
  const logoutCase cases[] = {
      {"no file", {}, {}, {}, false, "", false, ""},
      {"malformed file", {}, "{\"base\":", {}, false, "", false, ""},
      {"other server", elsewhere, {}, {}, false, kOtherServer, true, ""},
      {"revoked", stored, {}, oauthReply{200, "{}"}, false, "", false,
       "client_id=client-1&token=access-1"},
      {"revoked with a created status", stored, {}, oauthReply{201, "null"}, false, "", false,
       "client_id=client-1&token=access-1"},
      {"expired token sent unchanged", expired, {}, oauthReply{200, "{}"}, false, "", false,
       "client_id=client-1&token=expired-access"},
      {"empty client id sent", noClient, {}, oauthReply{200, "{}"}, false, "", false,
       "client_id=&token=access-1"},
      {"empty reply", stored, {}, oauthReply{200, ""}, false, "EOF", true,
       "client_id=client-1&token=access-1"},
      {"refused", stored, {}, oauthReply{400, R"({"error":"x"})"}, false,
       "request failed (400): x", true, "client_id=client-1&token=access-1"},
      {"redirect not followed", stored, {},
       oauthReply{302, R"({"error":"moved"})", "application/json", "/elsewhere"}, false,
       "request failed (302): moved", true, "client_id=client-1&token=access-1"},
      {"unreachable", stored, {}, {}, true, "<transport>", true, ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Held by pointer so that the unreachable row can destroy the server before logout runs, while
    // origin still names its address.
    auto service = std::make_unique<testing::oauthServer>();
    const std::string origin = service->origin();
    if (c.RevokeReply) service->reply("/oauth/revoke", *c.RevokeReply);

    testing::tempDir config;
    // An API key in the environment plays no part in signing out.
    testing::mapEnvironment env({{"XDG_CONFIG_HOME", config.path()},
                        {"AppData", config.path()},
                        {"TARNWICK_TOKEN", "api-key"}});
    const std::string path = *configPath(env);
    std::string before;
    if (c.Record) {
      credentials record = *c.Record;
      if (record.Base.empty()) record.Base = origin;
      ASSERT_TRUE(save(env, record));
      // The bytes save should have written; a row that keeps the file compares them with what
      // logout left.
      before = encodeCredentials(record);
    } else if (c.RawFile) {
      ASSERT_TRUE(files::makeDirs(config.path() + "/tarnwick", 0700));
      testing::writeFile(path, *c.RawFile);
      before = *c.RawFile;
    }
    // A save killed before its rename left its tokens in a temporary file:
    // every way through logout deletes it.
    ASSERT_TRUE(files::makeDirs(config.path() + "/tarnwick", 0700));
    const std::string leftover =
        files::join(config.path() + "/tarnwick", ".credentials.json.tmp-0011223344556677");
    testing::writeFile(leftover, "{\"token\":\"leftover\"}");
    if (c.Unreachable) service.reset();

    signOut run(env);
    auto result = logout(origin, run.Deps);

    if (c.Error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else if (c.Error == "<transport>") {
      ASSERT_FALSE(result);
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with this prefix; the transport's own wording after it is left open.
      EXPECT_EQ(result.error().message().rfind("Post \"" + origin + "/oauth/revoke\": ", 0), 0u)
          << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.Error);
    }
    EXPECT_FALSE(std::filesystem::exists(leftover));
    std::string after;
    const bool present = testing::readFile(path, after);
    EXPECT_EQ(present, c.FileKept);
    if (c.FileKept) {
      EXPECT_EQ(after, before);
    }
    // The folder stays either way.
    if (c.Record || c.RawFile) {
      EXPECT_TRUE(std::filesystem::is_directory(config.path() + "/tarnwick"));
    }

    if (!service) continue;
    const auto seen = service->requests();
    if (c.RevokeBody.empty()) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Method, "POST");
    EXPECT_EQ(seen[0].Path, "/oauth/revoke");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The token travels in the form body, and the TARNWICK_TOKEN value set above must not turn up
    // as a bearer header.
    EXPECT_FALSE(seen[0].hasHeader("Authorization"));
    EXPECT_EQ(seen[0].Body, c.RevokeBody);
  }
}

// Sign-out revokes and deletes under the record's lock: while another run
// holds it (a renewal about to save), nothing is sent or deleted, here up
// to a limit of zero. The revocation endpoint is played by a scripted
// client: only its reply matters.
TEST(Logout, WaitsForTheRecordsLock) {
  const std::string origin = "http://127.0.0.1:1";
  testing::scriptedClient service;
  service.respond([](const http::request&) {
    return testing::scriptedReply{
        .Status = 200, .Headers = {{"Content-Type", "application/json"}}, .Body = "{}"};
  });
  testing::tempDir config;
  testing::mapEnvironment env({{"XDG_CONFIG_HOME", config.path()}, {"AppData", config.path()}});
  const credentials stored{origin, "client-1", "access-1", "refresh-1", 1};
  ASSERT_TRUE(save(env, stored));
  text::knownSecrets secrets;
  dependencies deps;
  deps.Env = &env;
  deps.Client = &service;
  deps.Secrets = &secrets;
  // With no time to wait, a held lock gives the timeout error at once instead of stalling the
  // test.
  deps.Limits.Lock = std::chrono::milliseconds(0);
  {
    // Stands in for another run; the lock is released when held goes out of scope at the end of
    // the block.
    auto held = lockRecord(env, std::chrono::milliseconds(0), folderMissing::Fail);
    ASSERT_TRUE(held) << held.error().message();
    auto result = logout(origin, deps);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "lock " + *configPath(env) + ".lock: timed out after 0s");
    std::string after;
    ASSERT_TRUE(testing::readFile(*configPath(env), after));
    EXPECT_EQ(after, encodeCredentials(stored));
    EXPECT_TRUE(service.requests().empty());
  }
  EXPECT_TRUE(logout(origin, deps));
  EXPECT_FALSE(std::filesystem::exists(*configPath(env)));
  // Counts both calls to logout: the single request belongs to the second one.
  EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
}  // namespace tw::account
