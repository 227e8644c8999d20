// A small HTTP/1.1 server on a loopback listener, for the one redirect of a
// browser sign-in: one route, one request per connection, a limit on reading
// a request's headers, and a close that ends every waiting connection at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "server/request_head.h"
#include "text/error.h"

namespace tw::server {

struct serverReply {
  int Status = 200;
  std::vector<http::headerField> Headers;
  std::string Body;
};

using requestHandler = std::function<void(const serverRequest&, serverReply&)>;

// Fills reply with the server's standard error form: the status, plain
// text that browsers must not sniff, and the message with a line feed.
void errorReply(serverReply& reply, int status, std::string_view message);

class loopbackServer {
 public:
  // Listens on 127.0.0.1 with a port the system chooses. headerRead bounds
  // the time from a connection's acceptance to the end of its request
  // headers.
  static result<std::unique_ptr<loopbackServer>> listen(std::chrono::milliseconds headerRead);

  // Closes the listener and every connection still reading its request,
  // lets replies already decided finish (they are a few hundred bytes),
  // and waits for the server's threads.
  ~loopbackServer();
  loopbackServer(const loopbackServer&) = delete;
  loopbackServer& operator=(const loopbackServer&) = delete;

  int port() const;

  // Starts answering on a background thread, a further thread for each
  // connection (at most 32 at once: when full, the oldest connection still
  // sending its request is dropped to make room, so idle connections cannot
  // shut out the browser). GET and HEAD of exactly path run handler (HEAD
  // without the body); another method on path gets 405, any other path 404
  // "404 page not found"; a request head that does not parse gets 400.
  // Called at most once.
  void serve(std::string path, requestHandler handler);

  struct implState;

 private:
  explicit loopbackServer(std::unique_ptr<implState> impl);
  std::unique_ptr<implState> impl_;
};

}  // namespace tw::server
