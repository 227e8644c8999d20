// A loopback HTTP/1.1 server whose connections serve one request after
// another, and which closes a connection without a byte of reply when a
// request that is not the connection's first carries a given text in its
// body: a reused connection that dies after the request arrived, before
// the reply.
//
//   closingServer server("\"tools/call\"", [](const std::string& body) {
//     return R"({"jsonrpc":"2.0","id":1,"result":{}})";
//   });
//   ... POST twice to server.origin() + "/mcp" ...
//   EXPECT_EQ(server.arrivals("\"tools/call\""), 1);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw::testing {

class closingServer {
 public:
  // The body of the 200 reply (application/json) to a request with body.
  using answerMaker = std::function<std::string(const std::string& body)>;

  closingServer(std::string marker, answerMaker answer);
  ~closingServer();
  closingServer(const closingServer&) = delete;
  closingServer& operator=(const closingServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string origin() const;
  // The bodies of the requests received, in order of arrival.
  std::vector<std::string> bodies() const;
  // How many requests received held text in their body.
  int arrivals(std::string_view text) const;
  // How many connections were accepted.
  int connections() const;

 private:
  struct implState;
  std::unique_ptr<implState> impl_;
};

// The answer of a protocol service at revision 2026-07-28 to the requests
// of one tool command: server/discover, a tools/call result whose
// structured content is {"ok": true}, and the empty body for the rest.
std::string protocolAnswer(const std::string& body);

}  // namespace tw::testing
