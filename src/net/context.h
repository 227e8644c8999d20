// Everything a run takes from its surroundings, gathered so that tests can
// substitute each piece: the environment, the wall clock, the time and size
// limits, the browser launcher, the two output streams and the user's
// interrupts; and the run's one HTTP client, built from them on first use.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "interrupt/interrupt.h"
#include "net/http.h"
#include "os/env.h"
#include "os/stream.h"
#include "text/secrets.h"

namespace tw {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The most a tool session reads of one reply from the service: the body of
// a JSON reply, one line of an event stream, or the data of one event. Far
// above any genuine reply, it keeps a broken or hostile service from
// growing the program without end.
inline constexpr std::size_t kReplyLimit = std::size_t{16} << 20;

struct Limits {
  // One HTTP exchange with the service, reply body included.
  std::chrono::milliseconds http{60000};
  // A tool session's handshake and operation.
  std::chrono::milliseconds session{90000};
  // An answer to a request from the service, until the service
  // acknowledges it.
  std::chrono::milliseconds answer{5000};
  // The DELETE that closes a tool session.
  std::chrono::milliseconds close{5000};
  // That DELETE after the user interrupted the session.
  std::chrono::milliseconds closeInterrupted{2000};
  // The wait for the browser sign-in to come back.
  std::chrono::milliseconds signIn{300000};
  // The sign-in server's limit for reading a request's headers.
  std::chrono::milliseconds headerRead{10000};
  // The wait for the credentials record's lock. A holder keeps it for one
  // exchange with the service at most (a renewal or a revocation, within
  // the http limit) and a save, so this outlasts any live holder.
  std::chrono::milliseconds lock{70000};
  // Bytes of one reply of the tool endpoint (see kReplyLimit).
  std::size_t reply = kReplyLimit;
};

struct Context {
  const Environment* env = nullptr;
  WallClock now;
  Limits limits;
  // Opens a URL in the user's browser; failures are silent.
  std::function<void(const std::string& url)> openBrowser;
  Stream* out = nullptr;
  Stream* err = nullptr;
  // Where the user's interrupts arrive: a tool session watches it, ending
  // its exchanges and closing early when one is raised. With nullptr
  // nothing watches, and an interrupt gets the system's default action.
  Interrupt* interrupt = nullptr;

  // The run's one HTTP client, shared by every exchange with the service
  // (renewal, tool session, sign-in, sign-out) so that connections and TLS
  // sessions carry over from one to the next. It is built on the first
  // call, from env and limits.http as they are then, and never before. When
  // env has TARNWICK_DEBUG set, its exchanges are traced on err, with the
  // run's secrets replaced. Copies of a Context share it; it lives as long
  // as the last of them.
  http::Client& httpClient() const {
    std::call_once(http_->once, [this] {
      http_->client = std::make_unique<http::Client>(
          *env, http::ClientOptions{limits.http, err, secrets_.get()});
    });
    return *http_->client;
  }

  // The secrets the run has come to know: each token, code, verifier and
  // state is added as soon as the run has it, and the trace and the error
  // line replace them. Copies of a Context share them.
  Secrets& secrets() const { return *secrets_; }

 private:
  struct LazyClient {
    std::once_flag once;
    std::unique_ptr<http::Client> client;
  };
  std::shared_ptr<LazyClient> http_ = std::make_shared<LazyClient>();
  std::shared_ptr<Secrets> secrets_ = std::make_shared<Secrets>();
};

}  // namespace tw
