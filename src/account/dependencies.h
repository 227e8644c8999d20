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

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Limits {
  // The wait for the browser sign-in to come back.
  std::chrono::milliseconds signIn{300000};
  // The sign-in server's limit for reading a request's headers.
  std::chrono::milliseconds headerRead{10000};
  // The wait for the credentials record's lock.
  std::chrono::milliseconds lock = kLockWait;
};

struct Dependencies {
  // Where the credentials file is found, and TARNWICK_TOKEN.
  const Environment* env = nullptr;
  // Every exchange with the account endpoints.
  http::Client* client = nullptr;
  // The time that expiry times are reckoned from.
  WallClock now;
  // Each token, code, verifier and state joins them as soon as the run has
  // it, so that the trace and the error line replace it.
  Secrets* secrets = nullptr;
  Limits limits;
};

}  // namespace tw::account
