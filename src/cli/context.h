// What a run takes from the process, gathered so that tests can substitute
// each piece: the environment, the wall clock, the time and size limits,
// the browser launcher, the two output streams, the user's interrupts and
// the run's known secrets. The run builds its HTTP client from them.
#pragma once

#include <chrono>

#include "account/dependencies.h"
#include "account/login.h"
#include "signals/interrupt.h"
#include "os/env.h"
#include "os/stream.h"
#include "session/limits.h"
#include "text/secrets.h"

namespace tw::cli {

struct runLimits {
  // One HTTP exchange with the service, reply body included: the limit of
  // the run's HTTP client, which the tool session keeps as well.
  std::chrono::milliseconds HTTP{60000};
  account::accountLimits Account;
  session::sessionLimits Session;
};

struct context {
  const os::environment* Env = nullptr;
  account::wallClock Now;
  runLimits Limits;
  account::browserOpener OpenBrowser;
  os::stream* Out = nullptr;
  os::stream* Err = nullptr;
  // Where the user's interrupts arrive: a tool session watches it, ending
  // its exchanges and closing early when one is raised. With nullptr
  // nothing watches, and an interrupt gets the system's default action.
  signals::interrupt* Interrupt = nullptr;
  // The secrets the run comes to know: each token, code, verifier and
  // state is added as soon as the run has it, and the trace and the error
  // line replace them.
  text::knownSecrets* Secrets = nullptr;
};

}  // namespace tw::cli
