#include "server/loopback_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "server/loopback_server_socket.h"

namespace tw::server {
namespace {

using sys::clock;
using sys::socketHandle;

// A request's headers may not exceed this; a larger request is dropped.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Connections served at once, each by a thread of its own.
constexpr int kMaxConnections = 32;

std::string render(const serverReply& reply, bool withBody) {
  std::string_view phrase = http::reasonPhrase(reply.Status);
  std::string out = "HTTP/1.1 " + std::to_string(reply.Status) + " " + std::string(phrase) + "\r\n";
  for (const auto& h : reply.Headers) out += h.Name + ": " + h.Value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (withBody) out += reply.Body;
  return out;
}

// One accepted connection, owned by the thread that serves it.
struct connection {
  explicit connection(socketHandle s) : Socket(s) {}
  socketHandle Socket;
  std::atomic<bool> Ended{false};  // set to make the thread give up reading
};

}  // namespace

void errorReply(serverReply& reply, int status, std::string_view message) {
  reply.Status = status;
  reply.Headers = {{"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"}};
  reply.Body = std::string(message) + "\n";
}

struct loopbackServer::implState {
  socketHandle Listener = sys::kNoSocket;
  int Port = 0;
  std::chrono::milliseconds HeaderRead{};
  std::string Path;
  requestHandler Handler;

  std::atomic<bool> Stopping{false};
  sys::waker Waker;
  std::thread Acceptor;
  std::mutex Mu;
  std::list<connection*> Reading;  // still reading their request, oldest first
  int Active = 0;                  // connection threads not yet ended
  std::condition_variable Idle;    // signalled when a connection thread ends

  void acceptLoop() {
    for (;;) {
      if (!Waker.waitAccept(Listener, Stopping)) return;
      const socketHandle c = sys::acceptFrom(Listener);
      if (c == sys::kNoSocket) {
        if (Stopping) return;
        // Out of descriptors, say: wait a little rather than spin.
        Waker.pause(50);
        continue;
      }
      std::unique_lock lock(Mu);
      if (Active >= kMaxConnections) makeRoom(lock);
      if (Stopping) {
        sys::closeSocket(c);
        return;
      }
      auto conn = std::make_unique<connection>(c);
      connection* const raw = conn.get();
      Reading.push_back(raw);
      ++Active;
      try {
        std::thread([this, conn = std::move(conn)] {
          serveConnection(*conn);
          std::lock_guard done(Mu);
          --Active;
          Idle.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        Reading.remove(raw);
        --Active;
        sys::closeSocket(c);
      }
    }
  }

  // Every slot is taken. A browser sends its request as soon as it
  // connects, so the connection that has waited longest without completing
  // its request is the least likely to matter: it is dropped, and the new
  // one takes its place once its thread has ended.
  void makeRoom(std::unique_lock<std::mutex>& lock) {
    const auto oldest = std::find_if(Reading.begin(), Reading.end(),
                                     [](const connection* c) { return !c->Ended; });
    if (oldest != Reading.end()) {
      (*oldest)->Ended = true;
      sys::shutdownBoth((*oldest)->Socket);
    }
    Idle.wait(lock, [this] { return Active < kMaxConnections || Stopping; });
  }

  void serveConnection(connection& conn) {
    const auto deadline = clock::now() + HeaderRead;
    std::string buf;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      if (buf.size() > kMaxHeaderBytes || !sys::waitReadable(conn.Socket, deadline, conn.Ended))
        return drop(conn);
      char chunk[4096];
      const long n = sys::receive(conn.Socket, chunk, sizeof chunk);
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
      std::lock_guard lock(Mu);
      Reading.remove(&conn);
      if (conn.Ended) return closeConnection(conn);
    }
    serverReply reply;
    auto req = parseRequestHead(std::string_view(buf).substr(0, end + 4));
    if (!req) {
      errorReply(reply, 400, http::reasonPhrase(400));
    } else if (req->Path != Path) {
      errorReply(reply, 404, "404 page not found");
    } else if (req->Method != "GET" && req->Method != "HEAD") {
      errorReply(reply, 405, http::reasonPhrase(405));
      reply.Headers.push_back({"Allow", "GET, HEAD"});
    } else {
      Handler(*req, reply);
    }
    const bool head = req ? req->Method == "HEAD" : buf.starts_with("HEAD ");
    sys::sendAll(conn.Socket, render(reply, !head));
    sys::shutdownSend(conn.Socket);
    sys::closeSocket(conn.Socket);
  }

  // Ends a connection whose request never arrived in full.
  void drop(connection& conn) {
    std::lock_guard lock(Mu);
    Reading.remove(&conn);
    closeConnection(conn);
  }

  static void closeConnection(connection& conn) {
    sys::shutdownSend(conn.Socket);
    sys::closeSocket(conn.Socket);
  }

  void stop() {
    {
      std::lock_guard lock(Mu);
      Stopping = true;
      Idle.notify_all();
    }
    Waker.wake();
    if (Acceptor.joinable()) Acceptor.join();
    {
      // Ending every connection still reading its request wakes the
      // threads that serve them; replies already decided are let finish.
      std::unique_lock lock(Mu);
      for (connection* c : Reading) {
        c->Ended = true;
        sys::shutdownBoth(c->Socket);
      }
      Idle.wait(lock, [this] { return Active == 0; });
    }
    if (Listener != sys::kNoSocket) sys::closeSocket(Listener);
  }
};

loopbackServer::loopbackServer(std::unique_ptr<implState> impl) : impl_(std::move(impl)) {}

loopbackServer::~loopbackServer() { impl_->stop(); }

result<std::unique_ptr<loopbackServer>> loopbackServer::listen(std::chrono::milliseconds headerRead) {
  auto impl = std::make_unique<implState>();
  impl->HeaderRead = headerRead;
  if (!impl->Waker.ok()) return fail("listen tcp 127.0.0.1:0: " + sys::lastError());
  impl->Listener = sys::listenLoopback(impl->Port);
  if (impl->Listener == sys::kNoSocket) return fail("listen tcp 127.0.0.1:0: " + sys::lastError());
  return std::unique_ptr<loopbackServer>(new loopbackServer(std::move(impl)));
}

int loopbackServer::port() const { return impl_->Port; }

void loopbackServer::serve(std::string path, requestHandler handler) {
  if (impl_->Acceptor.joinable()) return;
  impl_->Path = std::move(path);
  impl_->Handler = std::move(handler);
  impl_->Acceptor = std::thread([this] { impl_->acceptLoop(); });
}

}  // namespace tw::server
