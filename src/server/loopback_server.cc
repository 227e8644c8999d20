#include "server/loopback_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "server/loopback_server_socket.h"

namespace tw::http {
namespace {

using net::Clock;
using net::Socket;

// A request's headers may not exceed this; a larger request is dropped.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Connections served at once, each by a thread of its own.
constexpr int kMaxConnections = 32;

std::string render(const ServerReply& reply, bool withBody) {
  std::string_view phrase = reasonPhrase(reply.status);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(phrase) + "\r\n";
  for (const auto& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (withBody) out += reply.body;
  return out;
}

// One accepted connection, owned by the thread that serves it.
struct Connection {
  explicit Connection(Socket s) : socket(s) {}
  Socket socket;
  std::atomic<bool> ended{false};  // set to make the thread give up reading
};

}  // namespace

void errorReply(ServerReply& reply, int status, std::string_view message) {
  reply.status = status;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"}};
  reply.body = std::string(message) + "\n";
}

struct LoopbackServer::Impl {
  Socket listener = net::kNoSocket;
  int port = 0;
  std::chrono::milliseconds headerRead{};
  std::string path;
  Handler handler;

  std::atomic<bool> stopping{false};
  net::Waker waker;
  std::thread acceptor;
  std::mutex mu;
  std::list<Connection*> reading;  // still reading their request, oldest first
  int active = 0;                  // connection threads not yet ended
  std::condition_variable idle;    // signalled when a connection thread ends

  void acceptLoop() {
    for (;;) {
      if (!waker.waitAccept(listener, stopping)) return;
      const Socket c = net::acceptFrom(listener);
      if (c == net::kNoSocket) {
        if (stopping) return;
        // Out of descriptors, say: wait a little rather than spin.
        waker.pause(50);
        continue;
      }
      std::unique_lock lock(mu);
      if (active >= kMaxConnections) makeRoom(lock);
      if (stopping) {
        net::closeSocket(c);
        return;
      }
      auto conn = std::make_unique<Connection>(c);
      Connection* const raw = conn.get();
      reading.push_back(raw);
      ++active;
      try {
        std::thread([this, conn = std::move(conn)] {
          serveConnection(*conn);
          std::lock_guard done(mu);
          --active;
          idle.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        reading.remove(raw);
        --active;
        net::closeSocket(c);
      }
    }
  }

  // Every slot is taken. A browser sends its request as soon as it
  // connects, so the connection that has waited longest without completing
  // its request is the least likely to matter: it is dropped, and the new
  // one takes its place once its thread has ended.
  void makeRoom(std::unique_lock<std::mutex>& lock) {
    const auto oldest = std::find_if(reading.begin(), reading.end(),
                                     [](const Connection* c) { return !c->ended; });
    if (oldest != reading.end()) {
      (*oldest)->ended = true;
      net::shutdownBoth((*oldest)->socket);
    }
    idle.wait(lock, [this] { return active < kMaxConnections || stopping; });
  }

  void serveConnection(Connection& conn) {
    const auto deadline = Clock::now() + headerRead;
    std::string buf;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      if (buf.size() > kMaxHeaderBytes || !net::waitReadable(conn.socket, deadline, conn.ended))
        return drop(conn);
      char chunk[4096];
      const long n = net::receive(conn.socket, chunk, sizeof chunk);
      if (n <= 0) return drop(conn);
      // Only the new bytes (and the three before them) can complete the
      // blank line.
      const std::size_t from = buf.size() < 3 ? 0 : buf.size() - 3;
      buf.append(chunk, static_cast<std::size_t>(n));
      end = buf.find("\r\n\r\n", from);
    }

    // From here on the connection is answered even when the server is
    // closing: the reply is small and already decided, and the browser
    // should show it rather than an empty response.
    {
      std::lock_guard lock(mu);
      reading.remove(&conn);
      if (conn.ended) return closeConnection(conn);
    }
    ServerReply reply;
    auto req = parseRequestHead(std::string_view(buf).substr(0, end + 4));
    if (!req) {
      errorReply(reply, 400, reasonPhrase(400));
    } else if (req->path != path) {
      errorReply(reply, 404, "404 page not found");
    } else if (req->method != "GET" && req->method != "HEAD") {
      errorReply(reply, 405, reasonPhrase(405));
      reply.headers.push_back({"Allow", "GET, HEAD"});
    } else {
      handler(*req, reply);
    }
    const bool head = req ? req->method == "HEAD" : buf.starts_with("HEAD ");
    net::sendAll(conn.socket, render(reply, !head));
    net::shutdownSend(conn.socket);
    net::closeSocket(conn.socket);
  }

  // Ends a connection whose request never arrived in full.
  void drop(Connection& conn) {
    std::lock_guard lock(mu);
    reading.remove(&conn);
    closeConnection(conn);
  }

  static void closeConnection(Connection& conn) {
    net::shutdownSend(conn.socket);
    net::closeSocket(conn.socket);
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      idle.notify_all();
    }
    waker.wake();
    if (acceptor.joinable()) acceptor.join();
    {
      // Ending every connection still reading its request wakes the
      // threads that serve them; replies already decided are let finish.
      std::unique_lock lock(mu);
      for (Connection* c : reading) {
        c->ended = true;
        net::shutdownBoth(c->socket);
      }
      idle.wait(lock, [this] { return active == 0; });
    }
    if (listener != net::kNoSocket) net::closeSocket(listener);
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { impl_->stop(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::listen(std::chrono::milliseconds headerRead) {
  auto impl = std::make_unique<Impl>();
  impl->headerRead = headerRead;
  if (!impl->waker.ok()) return fail("listen tcp 127.0.0.1:0: " + net::lastError());
  impl->listener = net::listenLoopback(impl->port);
  if (impl->listener == net::kNoSocket) return fail("listen tcp 127.0.0.1:0: " + net::lastError());
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

int LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::serve(std::string path, Handler handler) {
  if (impl_->acceptor.joinable()) return;
  impl_->path = std::move(path);
  impl_->handler = std::move(handler);
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

}  // namespace tw::http
