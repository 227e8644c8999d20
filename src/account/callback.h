// The loopback end of the browser sign-in: a short-lived HTTP server on
// 127.0.0.1 whose one route, "GET /callback", receives the authorization
// server's redirect and hands the code, or a refusal, to the waiting flow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "server/loopback_server.h"
#include "text/error.h"

namespace tw::account {

// Two queues of capacity one from the callback handler to the sign-in flow,
// one for the authorization code and one for an error. Offering never
// waits: a value offered to a queue that already holds one is dropped.
class codeHandover {
 public:
  void offerCode(std::string code);
  void offerError(error error);

  // The first value to arrive (the code or the error), or std::monostate
  // when deadline passes before either does.
  using taken = std::variant<std::monostate, std::string, error>;
  taken waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  enum class first { None, Code, Error };
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> code_;
  std::optional<error> error_;
  first first_ = first::None;
};

// The local server of one sign-in attempt: a loopbackServer with the
// callback route. open() listens on 127.0.0.1 with a port the system
// chooses; serve() installs the route and starts answering on a background
// thread. Destroying the object closes the listener and the server and
// joins the threads, whichever phase it reached.
class callbackServer {
 public:
  // Opens the listener. headerRead bounds the time from a connection's
  // acceptance to the end of its request headers.
  static result<std::unique_ptr<callbackServer>> open(std::chrono::milliseconds headerRead);
  ~callbackServer();
  callbackServer(const callbackServer&) = delete;
  callbackServer& operator=(const callbackServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT/callback".
  std::string redirectURI() const;

  // Starts answering. The callback accepts a redirect only when its "state"
  // equals expectedState and its "iss" equals origin, byte for byte; a code
  // or a refusal is handed to handover(). Called at most once: a later call
  // changes nothing.
  void serve(std::string expectedState, std::string origin);

  codeHandover& handover();

 private:
  explicit callbackServer(std::unique_ptr<server::loopbackServer> server);
  // Declared before the server, so destroyed after it: the server's
  // destructor waits for the handler threads that offer values to it.
  codeHandover handover_;
  std::unique_ptr<server::loopbackServer> server_;
};

}  // namespace tw::account
