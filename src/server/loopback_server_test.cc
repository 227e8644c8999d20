#include "server/loopback_server.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "server/loopback_server_socket.h"

namespace tw::server {
namespace {

// A raw client connection, so tests can send partial or odd requests.
// Winsock, where there is one, is started by loopbackServer::listen, which
// every test calls first.
struct rawClient {
  sys::socketHandle Fd = sys::kNoSocket;
  bool Connected = false;
  explicit rawClient(int port) {
    const auto s = ::socket(AF_INET, SOCK_STREAM, 0);
    Fd = static_cast<sys::socketHandle>(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    Connected = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~rawClient() { sys::closeSocket(Fd); }
  void send(std::string_view s) { ASSERT_TRUE(sys::sendAll(Fd, s)); }
  // Everything until the server closes the connection.
  std::string readAll() {
    std::string out;
    char buf[4096];
    long n;
    while ((n = sys::receive(Fd, buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

std::unique_ptr<loopbackServer> start(std::chrono::milliseconds headerRead = std::chrono::seconds(10)) {
  auto server = loopbackServer::listen(headerRead);
  EXPECT_TRUE(server) << server.error().message();
  (*server)->serve("/cb", [](const serverRequest& req, serverReply& reply) {
    reply.Headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    reply.Body = req.Method + " " + req.Path + " ? " + req.RawQuery + "\n";
  });
  return std::move(*server);
}

TEST(LoopbackServer, Routes) {
  const struct {
    const char* Request;
    const char* Reply;
  } cases[] = {
      {"GET /cb?a=1&b=2 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
       "Connection: close\r\n\r\nGET /cb ? a=1&b=2\n"},
      {"HEAD /cb HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
       "Connection: close\r\n\r\n"},
      {"GET /cb/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
       "404 page not found\n"},
      {"POST /cb HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nAllow: GET, HEAD\r\nContent-Length: 19\r\n"
       "Connection: close\r\n\r\nMethod Not Allowed\n"},
      {"BREW /cb HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nAllow: GET, HEAD\r\nContent-Length: 19\r\n"
       "Connection: close\r\n\r\nMethod Not Allowed\n"},
      {"nonsense\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
       "Bad Request\n"},
  };
  auto server = start();
  for (const auto& c : cases) {
    rawClient client(server->port());
    ASSERT_TRUE(client.Connected);
    client.send(c.Request);
    EXPECT_EQ(client.readAll(), c.Reply) << c.Request;
  }
}

TEST(LoopbackServer, DropsAConnectionWhoseHeadersDoNotArriveInTime) {
  auto server = start(std::chrono::milliseconds(50));
  rawClient client(server->port());
  client.send("GET /cb HTTP/1.1\r\nHost: x\r\n");  // never finished
  EXPECT_EQ(client.readAll(), "");
}

// Local processes holding connections open without finishing a request
// (idle or trickling) must not shut out the browser's redirect: each new
// connection beyond the limit makes the oldest unfinished one give way.
TEST(LoopbackServer, GenuineRequestCompletesWhileManyConnectionsIdle) {
  auto server = start();
  std::vector<std::unique_ptr<rawClient>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<rawClient>(server->port()));
    ASSERT_TRUE(idle.back()->Connected);
    if (i % 2) idle.back()->send("GET /cb HTTP/1.1\r\n");  // trickling, never finished
  }
  for (int round = 0; round < 3; ++round) {
    rawClient browser(server->port());
    ASSERT_TRUE(browser.Connected);
    browser.send("GET /cb?code=c HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(browser.readAll().ends_with("\r\n\r\nGET /cb ? code=c\n")) << round;
  }
  // The oldest ones were let go; the newest still wait for their request.
  EXPECT_EQ(idle.front()->readAll(), "");
  server.reset();
  EXPECT_EQ(idle.back()->readAll(), "");
}

TEST(LoopbackServer, CloseEndsIdleConnectionsAndReleasesThePort) {
  auto server = start();
  const int port = server->port();
  rawClient idle(port);  // connected, sends nothing
  ASSERT_TRUE(idle.Connected);
  server.reset();        // must not wait for the 10-second header limit
  EXPECT_EQ(idle.readAll(), "");
  // Nothing listens any more: a new connection is refused.
  EXPECT_FALSE(rawClient(port).Connected);
}

}  // namespace
}  // namespace tw::server

namespace tw::server {
namespace {

// The sign-in flow closes the server as soon as the handler has handed the
// code over, often while the reply page is still being written; the page
// must reach the browser all the same.
TEST(LoopbackServer, ReplyDecidedBeforeCloseIsDelivered) {
  for (int round = 0; round < 20; ++round) {
    auto server = loopbackServer::listen(std::chrono::seconds(10));
    ASSERT_TRUE(server);
    std::promise<void> handed;
    (*server)->serve("/cb", [&](const serverRequest&, serverReply& reply) {
      reply.Body = "page\n";
      handed.set_value();
    });
    rawClient client((*server)->port());
    ASSERT_TRUE(client.Connected);
    client.send("GET /cb HTTP/1.1\r\n\r\n");
    handed.get_future().wait();
    server->reset();
    EXPECT_TRUE(client.readAll().ends_with("\r\n\r\npage\n")) << "round " << round;
  }
}

}  // namespace
}  // namespace tw::server
