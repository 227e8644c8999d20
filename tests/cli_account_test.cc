// The bearer-token step of a tool command as a user meets it: the built
// program run with a credentials file in a temporary configuration folder
// and TARNWICK_URL pointing at a token endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "account/credentials.h"
#include "support/cli.h"
#include "support/credentials_folder.h"
#include "support/oauth_server.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tw::testing {
namespace {

// Each text is the whole of standard error for one outcome. The tests below rely on the order of
// the steps: the words are judged only after a token was found, so kInvalid for "bogus" also
// proves that the token step succeeded.
const std::string kNoToken = "run tarnwick login or set TARNWICK_TOKEN\n";
const std::string kOtherServer = "stored credentials belong to another server; sign in again\n";
const std::string kInvalid = "invalid command; run tarnwick help\n";

oauthReply tokenReply(int status, std::string body) {
  oauthReply r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

// Rounded down to whole seconds, the unit in which the credentials record keeps its expiry.
std::int64_t unixNow() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives each test a token endpoint and a configuration folder of its own, so no record or request
// carries over from one test to another.
class CliAccountTest : public ::testing::Test {
 protected:
  // All three variables name the temporary folder, so whichever of them the platform uses, the
  // program does not reach the user's own credentials.
  std::map<std::string, std::string> env() const {
    return {{"XDG_CONFIG_HOME", config_.path()},
            {"HOME", config_.path()},
            {"AppData", config_.path()},
            {"TARNWICK_URL", endpoint_.origin()}};
  }
  std::string file() const { return credentialsFile(config_.path()); }
  // Takes the text as it is, so that a test can also write records that do not decode. The folder
  // has to exist before the file can be written.
  void writeRecord(const std::string& text) {
    std::filesystem::create_directories(config_.path() + "/tarnwick");
    writeFile(file(), text);
  }
  // expires is in Unix seconds; 0 is long past and makes a renewal due.
  void store(const std::string& base, std::int64_t expires) {
    writeRecord(account::encodeCredentials(
        {base, "client-1", "stored-access", "stored-refresh", expires}));
  }
  std::string contents() const { return contentsOf(file()); }

  oauthServer endpoint_;
  tempDir config_;
};

TEST_F(CliAccountTest, NoTokenAnywhere) {
  // Valid and unknown commands are mixed on purpose: without a token all of them must end with the
  // same message, before their words are looked at.
  const std::vector<std::vector<std::string>> commands = {
      {"tools"}, {"bogus"}, {"allow", "example.com"}, {"--profile", "p", "rules"}, {"HELP"},
  };
  for (const auto& words : commands) {
    SCOPED_TRACE(words[0]);
    auto r = runCLI(words, {env(), ""});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, kNoToken);

    auto withEmpty = env();
    // A variable that is set but empty must count as no token at all.
    withEmpty["TARNWICK_TOKEN"] = "";
    r = runCLI(words, {withEmpty, ""});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, kNoToken);
  }
  EXPECT_TRUE(endpoint_.requests().empty());
}

TEST_F(CliAccountTest, UnreadableFile) {
  // An empty file, a byte order mark before the object, two values in a row and a fractional
  // expiry: each must read as if there were no record, without an error text of its own.
  const std::string texts[] = {"", "\xEF\xBB\xBF{}", "{} {}", R"({"expires_at":1.5})"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    writeRecord(text);
    auto r = runCLI({"bogus"}, {env(), ""});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, kNoToken);
  }
}

#ifndef _WIN32
// A FIFO or a device at the credentials path is an unreadable record too:
// the program ends at once instead of waiting for a writer or reading
// without end.
TEST_F(CliAccountTest, NotARegularFile) {
  std::filesystem::create_directories(config_.path() + "/tarnwick");
  // ASSERT_EQ returns from the function it stands in, so the makers must return void.
  const std::function<void()> makers[] = {
      [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); },
      [&] { std::filesystem::create_symlink("/dev/zero", file()); },
  };
  for (const auto& make : makers) {
    // Clears the path for the next maker, as neither call replaces an existing file. On a symlink
    // this removes the link, not the device behind it.
    std::filesystem::remove(file());
    make();
    auto r = runCLI({"bogus"}, {env(), ""});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, kNoToken);
  }
  EXPECT_TRUE(endpoint_.requests().empty());
}
#endif

// A save killed before its rename leaves its tokens in a temporary file;
// logout deletes it even when there is no record to revoke.
TEST_F(CliAccountTest, LogoutRemovesAKilledSavesLeftover) {
  std::filesystem::create_directories(config_.path() + "/tarnwick");
  const std::string leftover =
      config_.path() + "/tarnwick/.credentials.json.tmp-a1b2c3d4e5f60718";
  // The leftover is a complete record for this very endpoint, yet logout only deletes it: the test
  // expects no request that would revoke its tokens.
  writeFile(leftover, account::encodeCredentials(
                          {endpoint_.origin(), "client-1", "live-access", "live-refresh", 0}));
  auto r = runCLI({"logout"}, {env(), ""});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(endpoint_.requests().empty());
}

TEST_F(CliAccountTest, AnotherServer) {
  // Another host, the right host and port with the scheme in capitals, and no base at all. The
  // second shows that a base differing only in letter case is refused too.
  const std::string bases[] = {
      "https://api.tarnwick.example",
      "HTTP://127.0.0.1:" + std::to_string(endpoint_.port()),
      "",
  };
  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    // With expiry 0 a renewal would be due, so the empty request list at the end proves that the
    // server is compared first and the refresh token is not sent.
    store(base, 0);
    const std::string before = contents();
    auto r = runCLI({"bogus"}, {env(), ""});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, kOtherServer);
    EXPECT_EQ(contents(), before);
  }
  EXPECT_TRUE(endpoint_.requests().empty());
}

// The exact 60-second boundary is checked against a fixed clock in the
// function tests; here the expiries stay clear of it so that a second
// passing during the run cannot change the outcome.
TEST_F(CliAccountTest, RenewalDueThenGrammarError) {
  endpoint_.reply("/oauth/token",
                  tokenReply(200, R"({"access_token":"new-access","refresh_token":"new-refresh",)"
                                  R"("expires_in":3600})"));
  // The token is still good for 30 seconds, but that is inside the 60-second margin, so it must be
  // renewed already.
  store(endpoint_.origin(), unixNow() + 30);
  // The program adds expires_in to its own clock at some moment between start and end, so the
  // saved expiry must lie from start + 3600 to end + 3600.
  const std::int64_t start = unixNow();
  auto r = runCLI({"bogus"}, {env(), ""});
  const std::int64_t end = unixNow();
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, kInvalid);

  const auto requests = endpoint_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Path, "/oauth/token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].Body, "client_id=client-1&grant_type=refresh_token&"
                              "refresh_token=stored-refresh&resource=http%3A%2F%2F127.0.0.1%3A" +
                                  std::to_string(endpoint_.port()) + "%2Fmcp");

  // The renewed record was saved before the words were rejected.
  auto saved = account::decodeCredentials(contents());
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Base, endpoint_.origin());
  EXPECT_EQ(saved->ClientID, "client-1");
  // Compared inside EXPECT_TRUE, so a failure does not print the value that was saved.
  EXPECT_TRUE(saved->Token == "new-access");
  EXPECT_TRUE(saved->Refresh == "new-refresh");
  EXPECT_GE(saved->Expires, start + 3600);
  EXPECT_LE(saved->Expires, end + 3600);
}

TEST_F(CliAccountTest, NotDueUsesStoredToken) {
  // An hour ahead is well outside the margin: the stored token is used without a request and the
  // file stays byte for byte the same.
  store(endpoint_.origin(), unixNow() + 3600);
  const std::string before = contents();
  auto r = runCLI({"bogus"}, {env(), ""});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, kInvalid);
  EXPECT_TRUE(endpoint_.requests().empty());
  EXPECT_EQ(contents(), before);
}

struct refusedCase {
  const char* Name;
  int Status;
  std::string Body;
  std::string Err;
};

TEST_F(CliAccountTest, RenewalFailureKeepsFile) {
  // The first reply fails by its status. The second has status 200 but brings only a refresh
  // token, which must not pass for a successful renewal or overwrite the stored one.
  const refusedCase cases[] = {
      {"refused grant", 400, R"({"error":"invalid_grant"})",
       "sign in again: request failed (400): invalid_grant\n"},
      {"reply without access token", 200, R"({"refresh_token":"r"})", "missing access token\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    endpoint_.reply("/oauth/token", tokenReply(c.Status, c.Body));
    store(endpoint_.origin(), 0);
    const std::string before = contents();
    auto r = runCLI({"tools"}, {env(), ""});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(contents(), before);
  }
  // One request for each of the two cases, so a failed renewal is not tried again.
  EXPECT_EQ(endpoint_.requests().size(), 2u);
}

// A token endpoint that echoes the spent refresh token back, raw,
// percent-encoded and JSON-escaped, under a label that is not JSON, and
// writes format characters: the error line and the trace (level 2) show
// none of it.
TEST_F(CliAccountTest, EchoedRefreshTokenNeverShown) {
  endpoint_.reply(
      "/oauth/token",
      oauthReply(400,
                 R"({"error":"refresh token stored-refresh was spent \u200b\u202e","error_description":)"
                 R"("stored%2Drefresh \u0073tored-refresh","stored-refresh":1})",
                 "text/html"));
  for (const std::string debug : {"", "2"}) {
    SCOPED_TRACE(debug);
    store(endpoint_.origin(), 0);
    auto vars = env();
    vars["TARNWICK_DEBUG"] = debug;
    auto r = runCLI({"tools"}, {vars, ""});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    const std::string line =
        "sign in again: request failed (400): refresh token [redacted] was spent \\u200b\\u202e\n";
    if (debug.empty()) {
      EXPECT_EQ(r.Err, line);
    }
    // At level 2 the trace comes before the error line, so only the end of the output can be
    // compared there.
    EXPECT_TRUE(r.Err.ends_with(line)) << r.Err;
    EXPECT_EQ(r.Err.find("stored-refresh"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find("stored%2Drefresh"), std::string::npos) << r.Err;
    // E2 80 are the first two bytes of both U+200B and U+202E in UTF-8, so one search covers the
    // two characters.
    EXPECT_EQ(r.Err.find("\xe2\x80"), std::string::npos) << r.Err;
    if (!debug.empty()) {
      EXPECT_NE(r.Err.find(R"(< | {"error":"refresh token [redacted] was spent \u200b\u202e",)"
                           R"("error_description":"[redacted] [redacted]","[redacted]":1})"),
                std::string::npos)
          << r.Err;
    }
  }
}

TEST_F(CliAccountTest, EnvironmentTokenSkipsTheFile) {
  struct testCase {
    const char* Name;
    std::string Record;  // empty: no file
    bool ConfigFolder;
  };
  // Read from disk, the first record would end in kNoToken and the second in kOtherServer. Getting
  // kInvalid instead shows that the token from the environment was enough.
  const testCase cases[] = {
      {"broken file", "{\"token\":", true},
      {"record of another server", R"({"base":"https://elsewhere.example","expires_at":0})", true},
      {"no configuration folder", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removes the record of the previous case, so that the last one really starts without a file.
    std::filesystem::remove_all(config_.path() + "/tarnwick");
    if (!c.Record.empty()) writeRecord(c.Record);
    auto vars = env();
    // The spaces around the key must not make it count as missing.
    vars["TARNWICK_TOKEN"] = " key ";
    // With all three variables gone the program has no configuration folder to find, and that must
    // not matter while a token is given.
    if (!c.ConfigFolder) {
      vars.erase("XDG_CONFIG_HOME");
      vars.erase("HOME");
      vars.erase("AppData");
    }
    auto r = runCLI({"bogus"}, {vars, ""});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, kInvalid);
  }
  EXPECT_TRUE(endpoint_.requests().empty());
}

}  // namespace
}  // namespace tw::testing
