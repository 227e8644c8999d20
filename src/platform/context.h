// Everything a run takes from its surroundings, gathered so that tests can
// substitute each piece: the environment, the wall clock, the time limits,
// the browser launcher and the two output streams.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/console.h"
#include "platform/env.h"

namespace tw {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Limits {
  // One HTTP exchange with the service, reply body included.
  std::chrono::milliseconds http{60000};
  // A tool session's handshake and operation.
  std::chrono::milliseconds session{90000};
  // The DELETE that closes a tool session.
  std::chrono::milliseconds close{5000};
  // The wait for the browser sign-in to come back.
  std::chrono::milliseconds signIn{300000};
  // The sign-in server's limit for reading a request's headers.
  std::chrono::milliseconds headerRead{10000};
};

struct Context {
  const Environment* env = nullptr;
  WallClock now;
  Limits limits;
  // Opens a URL in the user's browser; failures are silent.
  std::function<void(const std::string& url)> openBrowser;
  Stream* out = nullptr;
  Stream* err = nullptr;
};

}  // namespace tw
