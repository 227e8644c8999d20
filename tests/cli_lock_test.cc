// Several runs of the built program at once against one credentials file,
// as scripts start them: tool commands that find the token due together,
// and a sign-out or a sign-in while another run renews. The test service
// rotates refresh tokens and ends a whole grant when a spent refresh token
// comes back, and serves the protocol endpoint on the same origin.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "account/credentials.h"
#include "json/json.h"
#include "net/url.h"
#include "os/files.h"
#include "support/cli.h"
#include "support/credentials_folder.h"
#include "support/gate.h"
#include "support/mcp_server.h"
#include "support/oauth_server.h"
#include "support/open_watch.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace tw::testing {
namespace {

class CliLockTest : public ::testing::Test {
 protected:
  CliLockTest() {
    service_.forward("/mcp", tools_.origin());
    service_.rotateTokens("access-0", "refresh-0");
    // The protocol endpoint takes only tokens that still work.
    tools_.on("tools/list", [this](const receivedRequest& r) {
      const std::string bearer = r.header("Authorization").value_or("");
      if (bearer.rfind("Bearer ", 0) != 0 || !service_.live(bearer.substr(7)))
        return reply::http(401, "invalid token");
      return reply::ok(json::jsonValue{{"tools", json::jsonValue::array()}});
    });
    // The stored access token is due.
    std::filesystem::create_directories(folder());
    writeFile(file(), account::encodeCredentials(
                          {service_.origin(), "client-1", "access-0", "refresh-0", 0}));
  }

  std::map<std::string, std::string> env() const {
    return {{"XDG_CONFIG_HOME", config_.path()},
            {"HOME", config_.path()},
            {"AppData", config_.path()},
            {"TARNWICK_URL", service_.origin()}};
  }
  std::string folder() const { return files::join(config_.path(), "tarnwick"); }
  std::string file() const { return credentialsFile(config_.path()); }
  std::size_t refreshes() const {
    std::size_t n = 0;
    for (const auto& r : service_.requests("/oauth/token"))
      if (url::firstValue(r.form(), "grant_type") == "refresh_token") ++n;
    return n;
  }
#ifdef __linux__
  // Runs a tool command whose renewal the service holds, and while it is
  // held runs args; the renewal is let go once that run has reached the
  // record's lock (the renewal opened it first) or has ended without it.
  // Returns the tool command's result and that run's.
  std::pair<cliResult, cliResult> duringARenewal(const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& vars) {
    gate renewing, release;
    std::atomic<bool> held{false};
    service_.onRequest("/oauth/token", [&](const oauthRequest& r) {
      if (url::firstValue(r.form(), "grant_type") != "refresh_token" || held.exchange(true)) return;
      renewing.open();
      (void)release.wait();
    });
    openWatch lockOpens(folder(), "credentials.json.lock");
    cliResult tool, other;
    std::thread renewal([&] { tool = runCLI({"tools"}, {env(), ""}); });
    (void)renewing.wait();

    int ended[2];
    if (pipe(ended) != 0) throw std::runtime_error("pipe");
    std::thread run([&] {
      other = runCLI(args, {vars, ""});
      close(ended[1]);
    });
    lockOpens.waitFor(2, ended[0]);
    release.open();
    run.join();
    renewal.join();
    close(ended[0]);
    service_.onRequest("/oauth/token", nullptr);
    return {tool, other};
  }
#endif

  mcpServer tools_;
  oauthServer service_;
  tempDir config_;
};

// Sixteen commands that find the token due at once: one renews, the others
// wait for it and use its token; the grant survives.
TEST_F(CliLockTest, SimultaneousCommandsRenewOnce) {
  constexpr int kRuns = 16;
  std::vector<cliResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = runCLI({"tools"}, {env(), ""}); });
  for (auto& t : runs) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_NE(r.Out.find("\"tools\": []"), std::string::npos) << r.Out;
  }
  EXPECT_EQ(refreshes(), 1u);
  auto record = account::decodeCredentials(contentsOf(file()));
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->Token, "access-1");
  EXPECT_EQ(record->Refresh, "refresh-1");
  EXPECT_TRUE(service_.live("access-1"));
}

#ifndef _WIN32
// A run started with its standard output and error closed renews with the
// trace on: neither the record nor its lock takes a stream's number, so no
// trace line or result lands in a file, and the result that cannot be
// printed is a failure.
TEST_F(CliLockTest, ClosedStreamsLoseNothing) {
  auto vars = env();
  vars["TARNWICK_DEBUG"] = "2";
  cliOptions options{vars, ""};
  options.StreamsClosed = true;
  const cliResult r = runCLI({"tools"}, options);
  EXPECT_EQ(r.Status, 1);
  auto record = account::decodeCredentials(contentsOf(file()));
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->Token, "access-1");
  EXPECT_EQ(record->Refresh, "refresh-1");
  EXPECT_TRUE(service_.live("access-1"));
  EXPECT_EQ(std::filesystem::file_size(file() + ".lock"), 0u);
}
#endif

#ifdef __linux__
// A sign-out that starts while another run renews waits for the renewed
// record and revokes that: no file with a working token is left.
TEST_F(CliLockTest, LogoutDuringARenewal) {
  const auto [tool, out] = duringARenewal({"logout"}, env());
  EXPECT_EQ(out.Status, 0) << out.Err;
  EXPECT_EQ(out.Err, "");
  EXPECT_FALSE(std::filesystem::exists(file()));
  const auto revocations = service_.requests("/oauth/revoke");
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].Body, "client_id=client-1&token=access-1");
  EXPECT_FALSE(service_.live("access-1"));
}

// A sign-in that finishes while an older run renews keeps the new record:
// the renewal's save comes first, the sign-in's last.
TEST_F(CliLockTest, LoginDuringARenewal) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const std::string browser = config_ / "browser";
  writeFile(browser, "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  auto loginEnv = env();
  loginEnv["BROWSER"] = browser;

  const auto [tool, in] = duringARenewal({"login"}, loginEnv);
  EXPECT_EQ(in.Status, 0) << in.Err;
  EXPECT_TRUE(in.Err.ends_with("\nConnected to Tarn Wick.\n")) << in.Err;
  // The sign-in waited for the renewal before it spent its code: the
  // renewal's tokens were issued first, the new grant's next, and those
  // are kept.
  auto record = account::decodeCredentials(contentsOf(file()));
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->Token, "access-2");
  EXPECT_EQ(record->Refresh, "refresh-2");
  EXPECT_TRUE(service_.live("access-2"));
  // The older run went on with its renewed token.
  EXPECT_EQ(tool.Status, 0) << tool.Err;
}
#endif

#ifndef _WIN32
// A run stopped while its renewal is under way finishes the renewal first:
// the service may already have spent the old refresh token, so the record
// it gives back is saved before the interrupt ends the run.
TEST_F(CliLockTest, InterruptDuringARenewalKeepsTheRenewedRecord) {
  gate renewing, release;
  service_.onRequest("/oauth/token", [&](const oauthRequest&) {
    renewing.open();
    (void)release.wait();
  });
  cliOptions options{env(), ""};
  options.Started = [&](long pid) {
    ASSERT_TRUE(renewing.wait()) << "the renewal never arrived";
    kill(static_cast<pid_t>(pid), SIGTERM);
    release.open();
  };
  const cliResult r = runCLI({"tools"}, options);
  release.open();
  EXPECT_EQ(r.Status, 143) << r.Err;
  EXPECT_EQ(r.Out, "");
  // The user learns why the run did not stop at once.
  EXPECT_EQ(r.Err, "interrupted: finishing the token renewal first, so the sign-in is not lost\n");
  auto record = account::decodeCredentials(contentsOf(file()));
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->Token, "access-1");
  EXPECT_EQ(record->Refresh, "refresh-1");
  EXPECT_TRUE(service_.live("access-1"));
  // The run ended before its tool session.
  EXPECT_EQ(tools_.methods(), std::vector<std::string>{});
}
#endif

}  // namespace
}  // namespace tw::testing
