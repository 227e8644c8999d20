// Browser sign-in and sign-out as a user meets them: the built program run
// against a stand-in service on 127.0.0.1, with $BROWSER pointing at a
// script that plays the browser by fetching the sign-in URL and following
// its redirect to the program's loopback callback.
#include <gtest/gtest.h>

#ifndef _WIN32  // the browser here is a shell script; cli_windows_test.cc signs in through rundll32
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "account/credentials.h"
#include "support/cli.h"
#include "support/oauth_server.h"

namespace tw::testing {
namespace {

const std::string kPrompt =
    "Open this URL to sign in or create your account, then approve the CLI:\n";

const std::string kBrowserScript =
    "#!/bin/sh\n"
    "# Plays the user's browser: follows the sign-in URL through the service's\n"
    "# redirect to the program's loopback callback.\n"
    "exec curl -s -L -o /dev/null \"$1\"\n";

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(CliLogin, SignInThenSignOut) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";

  oauthServer service;
  tempDir dir;
  const std::string browser = dir / "browser";
  writeFile(browser, kBrowserScript);
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  const std::string config = dir / "config";
  const std::string file = config + "/tarnwick/credentials.json";
  const cliOptions options{{{"TARNWICK_URL", service.origin()},
                            {"XDG_CONFIG_HOME", config},
                            {"HOME", dir.path()},
                            {"BROWSER", browser}},
                           ""};

  // Sign in: the prompt with the URL, the browser's round trip, the
  // confirmation, and the record stored for this origin.
  const std::int64_t before = unixNow();
  auto r = runCLI({"login"}, options);
  const std::int64_t after = unixNow();
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "");
  ASSERT_EQ(r.Err.rfind(kPrompt, 0), 0u) << r.Err;
  const std::string url = r.Err.substr(kPrompt.size(), r.Err.find('\n', kPrompt.size()) - kPrompt.size());
  EXPECT_EQ(url.rfind(service.origin() + "/oauth/authorize?client_id=client-1&code_challenge=", 0), 0u)
      << url;
  EXPECT_EQ(r.Err, kPrompt + url + "\nConnected to Tarn Wick.\n");
  ASSERT_EQ(service.requests("/oauth/authorize").size(), 1u);
  ASSERT_EQ(service.requests("/oauth/token").size(), 1u);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text;
  ASSERT_TRUE(readFile(file, text));
  auto record = account::decodeCredentials(text);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->Base, service.origin());
  EXPECT_EQ(record->ClientID, "client-1");
  EXPECT_EQ(record->Token, "access-1");
  EXPECT_EQ(record->Refresh, "refresh-1");
  EXPECT_GE(record->Expires, before + 3600);
  EXPECT_LE(record->Expires, after + 3600);

  // Sign out: the stored token is revoked and the file deleted, silently.
  r = runCLI({"logout"}, options);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  const auto revocations = service.requests("/oauth/revoke");
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].Body, "client_id=client-1&token=access-1");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_directory(config + "/tarnwick"));

  // A second sign-out has nothing to revoke and still succeeds.
  const auto requestsSoFar = service.requests().size();
  r = runCLI({"logout"}, options);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(service.requests().size(), requestsSoFar);
}

}  // namespace
}  // namespace tw::testing

#endif  // !_WIN32
