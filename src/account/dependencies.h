// What the account operations (the token a command uses, sign-in and
// sign-out) take from the run, passed in so that tests can substitute each
// piece, and the limits they keep.
#pragma once

#include <chrono>
#include <functional>

#include "account/credentials.h"
#include "net/http.h"
#include "os/env.h"
#include "text/secrets.h"

namespace tw::account {

using wallClock = std::function<std::chrono::system_clock::time_point()>;

struct accountLimits {
  // The wait for the browser sign-in to come back.
  std::chrono::milliseconds SignIn{300000};
  // The sign-in server's limit for reading a request's headers.
  std::chrono::milliseconds HeaderRead{10000};
  // The wait for the credentials record's lock.
  std::chrono::milliseconds Lock = kLockWait;
};

struct dependencies {
  // Where the credentials file is found, and TARNWICK_TOKEN.
  const os::environment* Env = nullptr;
  // Every exchange with the account endpoints.
  http::httpClient* Client = nullptr;
  // The time that expiry times are reckoned from.
  wallClock Now;
  // Each token, code, verifier and state joins them as soon as the run has
  // it, so that the trace and the error line replace it.
  text::knownSecrets* Secrets = nullptr;
  accountLimits Limits;
};

}  // namespace tw::account
