#include "platform/loopback_server.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using Socket = int;
constexpr Socket kNoSocket = -1;
#endif

namespace tw::http {
namespace {

using Clock = std::chrono::steady_clock;

// A request's headers may not exceed this; a larger request is dropped.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Connections served at once; further ones are closed at once.
constexpr int kMaxConnections = 32;

void closeSocket(Socket s) {
#ifdef _WIN32
  closesocket(s);
#else
  ::close(s);
#endif
}

// Reads the last error code, so it must run before another system call, such as closing the
// socket, can overwrite it.
std::string lastError() {
#ifdef _WIN32
  return "error " + std::to_string(WSAGetLastError());
#else
  std::string reason = std::strerror(errno);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
#endif
}

// Waits until s is readable, the deadline passes or the server stops. On
// Windows a closed socket does not wake a wait, so it wakes regularly to
// look at the stop flag.
bool waitReadable(Socket s, Clock::time_point deadline, const std::atomic<bool>& stopping) {
  for (;;) {
    if (stopping) return false;
    // Rounding up keeps the last fraction of a millisecond: 0.4 ms left gives 1, where rounding
    // down would give 0 and report the deadline too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
#ifdef _WIN32
    WSAPOLLFD p{s, POLLRDNORM, 0};
    const int n = WSAPoll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
#else
    pollfd p{s, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
#endif
    // A closed connection also counts as readable, so true does not promise data; the recv that
    // follows reports the end or the error.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Loops because one send may take only part of the data. MSG_NOSIGNAL makes writing to a
// connection the peer has closed return an error; without it SIGPIPE could end the process.
bool sendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
#ifdef _WIN32
    const int n = ::send(s, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
#else
    const ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
#endif
    if (n <= 0) {
#ifndef _WIN32
      if (n < 0 && errno == EINTR) continue;
#endif
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Parses "METHOD SP TARGET SP HTTP/1.x" and the header lines.
bool parseRequest(std::string_view head, ServerRequest& req) {
  // The caller keeps the line end of the last header but cuts the blank line, so the loop below
  // ends once eol + 2 reaches the size. "GET /cb?x=1 HTTP/1.1" gives the path "/cb" and the raw
  // query "x=1".
  std::size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (req.method.empty() || req.target.empty() || req.target.front() != '/') return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  const std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.rawQuery = q == std::string::npos ? "" : req.target.substr(q + 1);
  while (eol != std::string_view::npos && eol + 2 < head.size()) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view h = head.substr(start, eol - start);
    const std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.push_back({std::string(h.substr(0, colon)), std::string(value)});
  }
  return true;
}

// Content-Length gives the body's size even when the body is left out, so HEAD announces the
// length GET would send.
std::string render(const ServerReply& reply, bool withBody) {
  std::string_view phrase = reasonPhrase(reply.status);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(phrase) + "\r\n";
  for (const auto& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (withBody) out += reply.body;
  return out;
}

void shutdownSend(Socket s) {
#ifdef _WIN32
  ::shutdown(s, SD_SEND);
#else
  ::shutdown(s, SHUT_WR);
#endif
}

}  // namespace

// Replaces the headers already in reply, so extra ones such as Allow must be added after this
// call.
void errorReply(ServerReply& reply, int status, std::string_view message) {
  reply.status = status;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"}};
  reply.body = std::string(message) + "\n";
}

// mu guards open and active. The settings are written before the accept thread starts and only
// read afterwards, so the threads use them without a lock.
struct LoopbackServer::Impl {
  Socket listener = kNoSocket;
  int port = 0;
  std::chrono::milliseconds headerRead{};
  std::string path;
  Handler handler;

  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mu;
  std::set<Socket> open;  // connections still reading their request
  int active = 0;         // connection threads not yet ended
  std::condition_variable idle;  // signalled when a connection thread ends
#ifndef _WIN32
  int wake[2] = {-1, -1};  // written to on close, to end the accept wait
#endif

  void acceptLoop() {
    for (;;) {
#ifdef _WIN32
      if (!waitReadable(listener, Clock::time_point::max(), stopping)) return;
#else
      // This wait has no timeout, so stop() needs the pipe to end it. The byte is never read, so
      // the pipe stays readable and also cuts short the pause after a failed accept.
      pollfd p[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (stopping || p[1].revents) return;
      if (!p[0].revents) continue;
#endif
      Socket c = ::accept(listener, nullptr, nullptr);
      if (c == kNoSocket) {
        if (stopping) return;
        // Out of descriptors, say: wait a little rather than spin.
#ifdef _WIN32
        Sleep(50);
#else
        pollfd w{wake[0], POLLIN, 0};
        ::poll(&w, 1, 50);
#endif
        continue;
      }
#ifndef _WIN32
      fcntl(c, F_SETFD, FD_CLOEXEC);
#endif
      std::lock_guard lock(mu);
      if (stopping) {
        closeSocket(c);
        return;
      }
      // A browser needs a handful of connections; more are refused rather
      // than given a thread each.
      if (active >= kMaxConnections) {
        closeSocket(c);
        continue;
      }
      // The entry must exist before the thread does, because connection() leaves without closing a
      // socket it cannot find in open. If no thread can be created, the catch block undoes both
      // steps.
      open.insert(c);
      ++active;
      try {
        std::thread([this, c] {
          connection(c);
          // Notifying while mu is held keeps stop() from returning, and the server from being
          // destroyed, before this thread has finished with idle.
          std::lock_guard done(mu);
          --active;
          idle.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        open.erase(c);
        --active;
        closeSocket(c);
      }
    }
  }

  void connection(Socket c) {
    // One deadline covers the whole header, so a client sending a byte now and then cannot extend
    // it.
    const auto deadline = Clock::now() + headerRead;
    std::string buf;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      if (buf.size() > kMaxHeaderBytes || !waitReadable(c, deadline, stopping)) return finish(c);
      char chunk[4096];
#ifdef _WIN32
      const int n = ::recv(c, chunk, sizeof chunk, 0);
#else
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
#endif
      if (n <= 0) return finish(c);
      buf.append(chunk, static_cast<std::size_t>(n));
      // Searches from the front each time, since the blank line may be split between two reads.
      // Bytes after it are not used.
      end = buf.find("\r\n\r\n");
    }

    // From here on the connection is answered even when the server is
    // closing: the reply is small and already decided, and the browser
    // should show it rather than an empty response.
    {
      // Leaving the set makes this thread the only owner of c, so stop() no longer shuts it down.
      // stop() still waits for the thread, and so for the handler; a handler that destroyed the
      // server would wait for itself.
      std::lock_guard lock(mu);
      if (!open.erase(c)) return;  // the server closed it meanwhile
    }
    ServerRequest req;
    ServerReply reply;
    if (!parseRequest(std::string_view(buf).substr(0, end + 2), req)) {
      errorReply(reply, 400, reasonPhrase(400));
    } else if (req.path != path) {
      errorReply(reply, 404, "404 page not found");
    } else if (req.method != "GET" && req.method != "HEAD") {
      errorReply(reply, 405, reasonPhrase(405));
      reply.headers.push_back({"Allow", "GET, HEAD"});
    } else {
      handler(req, reply);
    }
    sendAll(c, render(reply, req.method != "HEAD"));
    shutdownSend(c);
    closeSocket(c);
  }

  // Drops a connection whose request never arrived in full.
  void finish(Socket c) {
    std::lock_guard lock(mu);
    if (open.erase(c)) {
      shutdownSend(c);
      closeSocket(c);
    }
  }

  void stop() {
    // The order matters. Once the acceptor is joined, no connection can be added while open is
    // walked. Sockets are shut down rather than closed there because their threads still use them,
    // and each thread then closes its own. The listener and the pipe are closed only after the
    // thread that polls them is gone.
    stopping = true;
#ifndef _WIN32
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
#endif
    if (acceptor.joinable()) acceptor.join();
    {
      // Ending every connection still reading its request wakes the
      // threads that serve them; replies already decided are let finish.
      std::lock_guard lock(mu);
      for (Socket c : open) {
#ifdef _WIN32
        ::shutdown(c, SD_BOTH);
#else
        ::shutdown(c, SHUT_RDWR);
#endif
      }
    }
    {
      std::unique_lock lock(mu);
      idle.wait(lock, [this] { return active == 0; });
      for (Socket c : open) closeSocket(c);
      open.clear();
    }
    if (listener != kNoSocket) closeSocket(listener);
#ifndef _WIN32
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
#endif
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { impl_->stop(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::listen(std::chrono::milliseconds headerRead) {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return fail("listen tcp 127.0.0.1:0: winsock unavailable");
#endif
  auto impl = std::make_unique<Impl>();
  impl->headerRead = headerRead;
  auto failure = [&] {
    std::string reason = lastError();
    if (impl->listener != kNoSocket) closeSocket(impl->listener);
    impl->listener = kNoSocket;
    return fail("listen tcp 127.0.0.1:0: " + reason);
  };
  impl->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (impl->listener == kNoSocket) return failure();
#ifdef _WIN32
  BOOL exclusive = TRUE;
  setsockopt(impl->listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#else
  fcntl(impl->listener, F_SETFD, FD_CLOEXEC);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failure();
  if (::listen(impl->listener, 16) != 0) return failure();
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failure();
  impl->port = ntohs(addr.sin_port);
#ifndef _WIN32
  if (::pipe(impl->wake) != 0) return failure();
  for (int fd : impl->wake) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

int LoopbackServer::port() const { return impl_->port; }

// A call after the first successful one changes nothing. The handler runs on the connection
// threads, so it must cope with concurrent calls.
void LoopbackServer::serve(std::string path, Handler handler) {
  if (impl_->acceptor.joinable()) return;
  impl_->path = std::move(path);
  impl_->handler = std::move(handler);
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

}  // namespace tw::http
