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

namespace tw::http {
namespace {

// A raw client connection, so tests can send partial or odd requests.
// Winsock, where there is one, is started by LoopbackServer::listen, which
// every test calls first.
struct RawClient {
  net::Socket fd = net::kNoSocket;
  bool connected = false;
  explicit RawClient(int port) {
    const auto s = ::socket(AF_INET, SOCK_STREAM, 0);
    fd = static_cast<net::Socket>(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { net::closeSocket(fd); }
  void send(std::string_view s) { ASSERT_TRUE(net::sendAll(fd, s)); }
  // Everything until the server closes the connection.
  std::string readAll() {
    std::string out;
    char buf[4096];
    long n;
    while ((n = net::receive(fd, buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

std::unique_ptr<LoopbackServer> start(std::chrono::milliseconds headerRead = std::chrono::seconds(10)) {
  auto server = LoopbackServer::listen(headerRead);
  EXPECT_TRUE(server) << server.error().message();
  (*server)->serve("/cb", [](const ServerRequest& req, ServerReply& reply) {
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    reply.body = req.method + " " + req.path + " ? " + req.rawQuery + "\n";
  });
  return std::move(*server);
}

TEST(LoopbackServer, Routes) {
  const struct {
    const char* request;
    const char* reply;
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
    RawClient client(server->port());
    ASSERT_TRUE(client.connected);
    client.send(c.request);
    EXPECT_EQ(client.readAll(), c.reply) << c.request;
  }
}

TEST(LoopbackServer, DropsAConnectionWhoseHeadersDoNotArriveInTime) {
  auto server = start(std::chrono::milliseconds(50));
  RawClient client(server->port());
  client.send("GET /cb HTTP/1.1\r\nHost: x\r\n");  // never finished
  EXPECT_EQ(client.readAll(), "");
}

// Local processes holding connections open without finishing a request
// (idle or trickling) must not shut out the browser's redirect: each new
// connection beyond the limit makes the oldest unfinished one give way.
TEST(LoopbackServer, GenuineRequestCompletesWhileManyConnectionsIdle) {
  auto server = start();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(idle.back()->connected);
    if (i % 2) idle.back()->send("GET /cb HTTP/1.1\r\n");  // trickling, never finished
  }
  for (int round = 0; round < 3; ++round) {
    RawClient browser(server->port());
    ASSERT_TRUE(browser.connected);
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
  RawClient idle(port);  // connected, sends nothing
  ASSERT_TRUE(idle.connected);
  server.reset();        // must not wait for the 10-second header limit
  EXPECT_EQ(idle.readAll(), "");
  // Nothing listens any more: a new connection is refused.
  EXPECT_FALSE(RawClient(port).connected);
}

}  // namespace
}  // namespace tw::http

namespace tw::http {
namespace {

// The sign-in flow closes the server as soon as the handler has handed the
// code over, often while the reply page is still being written; the page
// must reach the browser all the same.
TEST(LoopbackServer, ReplyDecidedBeforeCloseIsDelivered) {
  for (int round = 0; round < 20; ++round) {
    auto server = LoopbackServer::listen(std::chrono::seconds(10));
    ASSERT_TRUE(server);
    std::promise<void> handed;
    (*server)->serve("/cb", [&](const ServerRequest&, ServerReply& reply) {
      reply.body = "page\n";
      handed.set_value();
    });
    RawClient client((*server)->port());
    ASSERT_TRUE(client.connected);
    client.send("GET /cb HTTP/1.1\r\n\r\n");
    handed.get_future().wait();
    server->reset();
    EXPECT_TRUE(client.readAll().ends_with("\r\n\r\npage\n")) << "round " << round;
  }
}

}  // namespace
}  // namespace tw::http
