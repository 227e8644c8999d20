/*
 * Runs an HTTP server on the loopback interface that answers through a callback, and drops a
 * reused connection when a marked request arrives on it. An acceptor thread gives each connection
 * its own worker, which reads requests, records their bodies and replies. The lists of sockets,
 * workers and bodies are shared under one mutex, so a test can query them while requests are
 * served. Shutdown ends the acceptor first, then the workers, and closes the handles last. A
 * separate function builds JSON-RPC answers fit for the callback.
 */
#include "support/closing_server.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "json/json.h"
#include "server/loopback_server_socket.h"
#include "text/ascii.h"

namespace tw::testing {
namespace {

namespace net = server::sys;

// The value of Content-Length in a request's head, 0 when absent.
std::size_t contentLength(std::string_view head) {
  const std::string lowered = ascii::lower(head);
  // The leading line break keeps a name such as X-Content-Length from matching. The text searched
  // for is 17 characters long, hence the offset below.
  const auto at = lowered.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  std::size_t start = at + 17;
  while (start < head.size() && head[start] == ' ') ++start;
  // Stays 0 when no digits follow; parsing stops at the first character that is not a digit.
  std::size_t n = 0;
  std::from_chars(head.data() + start, head.data() + head.size(), n);
  return n;
}

}  // namespace

struct closingServer::implState {
  std::string Marker;
  answerMaker Answer;
  net::waker Waker;
  net::socketHandle Listener = net::kNoSocket;
  int Port = 0;
  std::atomic<bool> Stop{false};
  std::thread Acceptor;
  mutable std::mutex Mutex;
  std::vector<std::thread> Workers;
  std::vector<net::socketHandle> Sockets;
  std::vector<std::string> Bodies;

  // Serves one connection until it ends, the server stops, or a request
  // that is not the first carries the marker.
  void serve(net::socketHandle s) {
    std::string buf;
    for (int served = 0;; ++served) {
      std::size_t headEnd;
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill(s, buf)) return;
      // With headEnd at 100 and a length of 20, total is 124 and the body starts at 104. The slice
      // keeps the last header's line break. Bytes beyond total stay in buf for the next request.
      const std::size_t total = headEnd + 4 + contentLength(buf.substr(0, headEnd + 2));
      while (buf.size() < total)
        if (!fill(s, buf)) return;
      const std::string body = buf.substr(headEnd + 4, total - headEnd - 4);
      buf.erase(0, total);
      {
        // Recorded before the marker check, so a request that gets no reply still counts as
        // arrived. The lock ends before Answer runs.
        std::lock_guard guard(Mutex);
        Bodies.push_back(body);
      }
      if (served > 0 && body.find(Marker) != std::string::npos) {
        // Only shut down here: the handle stays in Sockets, and the destructor closes it.
        net::shutdownBoth(s);
        return;
      }
      const std::string reply = Answer(body);
      net::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(reply.size()) + "\r\n\r\n" + reply);
    }
  }

  // Appends what one receive delivers. False means no data within 30 seconds, a stop, a closed
  // connection or an error, and serve then gives up even halfway through a request.
  bool fill(net::socketHandle s, std::string& buf) {
    if (!net::waitReadable(s, net::clock::now() + std::chrono::seconds(30), Stop)) return false;
    char chunk[4096];
    const long n = net::receive(s, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
};

closingServer::closingServer(std::string marker, answerMaker answer) : impl_(std::make_unique<implState>()) {
  impl_->Marker = std::move(marker);
  impl_->Answer = std::move(answer);
  if (!impl_->Waker.ok()) throw std::runtime_error("waker");
  impl_->Listener = net::listenLoopback(impl_->Port);
  if (impl_->Listener == net::kNoSocket) throw std::runtime_error("listen");
  impl_->Acceptor = std::thread([impl = impl_.get()] {
    while (impl->Waker.waitAccept(impl->Listener, impl->Stop)) {
      const net::socketHandle c = net::acceptFrom(impl->Listener);
      if (c == net::kNoSocket) continue;
      // Held over both lists, so a new worker's first body waits until its thread is stored.
      std::lock_guard guard(impl->Mutex);
      impl->Sockets.push_back(c);
      impl->Workers.emplace_back([impl, c] { impl->serve(c); });
    }
  });
}

closingServer::~closingServer() {
  // Set before the wake, so the acceptor finds it when it looks. After the join no socket or
  // worker can be added.
  impl_->Stop = true;
  impl_->Waker.wake();
  impl_->Acceptor.join();
  {
    std::lock_guard guard(impl_->Mutex);
    for (net::socketHandle s : impl_->Sockets) net::shutdownBoth(s);
  }
  // Joined without the mutex, which a worker may still need to record a body. Handles are closed
  // only afterwards, so no worker uses a closed one.
  for (auto& w : impl_->Workers) w.join();
  for (net::socketHandle s : impl_->Sockets) net::closeSocket(s);
  net::closeSocket(impl_->Listener);
}

std::string closingServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->Port);
}

std::vector<std::string> closingServer::bodies() const {
  std::lock_guard guard(impl_->Mutex);
  return impl_->Bodies;
}

// Counts a body once however often it holds text, searching a copy taken under the lock.
int closingServer::arrivals(std::string_view text) const {
  int n = 0;
  for (const auto& body : bodies())
    if (body.find(text) != std::string::npos) ++n;
  return n;
}

int closingServer::connections() const {
  std::lock_guard guard(impl_->Mutex);
  // Sockets keeps ended connections too, so the count never falls.
  return static_cast<int>(impl_->Sockets.size());
}

std::string protocolAnswer(const std::string& body) {
  const auto message = json::parse(body);
  // Input that is not a JSON object with an id, such as a notification, gets an empty string.
  if (!message || !message->is_object() || !message->contains("id")) return "";
  json::jsonValue reply = json::jsonValue::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = (*message)["id"];
  const std::string method = message->value("method", "");
  if (method == "server/discover") {
    reply["result"] = json::jsonValue::object();
    reply["result"]["supportedVersions"] = json::jsonValue::array({"2026-07-28"});
  } else if (method == "tools/call") {
    reply["result"] = json::jsonValue::object();
    reply["result"]["content"] = json::jsonValue::array();
    reply["result"]["structuredContent"] = json::jsonValue::object();
    reply["result"]["structuredContent"]["ok"] = true;
  } else {
    reply["result"] = json::jsonValue::object();
  }
  return json::compact(reply);
}

}  // namespace tw::testing
