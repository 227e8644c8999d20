// The fixture of tests that keep credentials (a fresh configuration folder
// that every system's lookup finds, and a clock stopped at kNow), and the
// helpers that find and read the credentials file under a folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "account/dependencies.h"
#include "net/curl_client.h"
#include "os/env.h"
#include "os/files.h"
#include "support/cli.h"
#include "text/secrets.h"
#include "support/fakes.h"

namespace tw::testing {

// A fixed moment with a fraction of a second, which expiry times drop.
inline const auto kNow = std::chrono::system_clock::time_point(
    std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(900));
// kNow in whole seconds.
inline constexpr std::int64_t kNowSeconds = 1'700'000'000;

// The credentials file's path under the configuration folder config.
inline std::string credentialsFile(const std::string& config) {
  return files::join(files::join(config, "tarnwick"), "credentials.json");
}

// The bytes of the file at path; a missing file fails the test.
inline std::string contentsOf(const std::string& path) {
  std::string data;
  EXPECT_TRUE(readFile(path, data));
  return data;
}

class CredentialsFolderTest : public ::testing::Test {
 protected:
  CredentialsFolderTest() {
    env_.set("XDG_CONFIG_HOME", tmp_.path());
    env_.set("HOME", tmp_.path());
    env_.set("AppData", tmp_.path());
    deps_.Env = &env_;
    deps_.Now = [] { return kNow; };
    deps_.Secrets = &secrets_;
  }

  // What the account operations take: env_, the clock stopped at kNow,
  // secrets_, deps_.Limits and an HTTP client built from env_ as it is on
  // the first call.
  const account::dependencies& deps() {
    if (!client_) client_ = std::make_unique<http::curlClient>(env_);
    deps_.Client = client_.get();
    return deps_;
  }

  // The credentials file's path.
  std::string file() const { return credentialsFile(tmp_.path()); }
  // The credentials file's bytes; a missing file fails the test.
  std::string contents() const { return contentsOf(file()); }

  tempDir tmp_;
  testing::mapEnvironment env_;
  text::knownSecrets secrets_;
  account::dependencies deps_;

 private:
  std::unique_ptr<http::curlClient> client_;
};

}  // namespace tw::testing
