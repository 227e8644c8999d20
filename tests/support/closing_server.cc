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

namespace net = http::net;

// The value of Content-Length in a request's head, 0 when absent.
std::size_t contentLength(std::string_view head) {
  const std::string lowered = ascii::lower(head);
  const auto at = lowered.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  std::size_t start = at + 17;
  while (start < head.size() && head[start] == ' ') ++start;
  std::size_t n = 0;
  std::from_chars(head.data() + start, head.data() + head.size(), n);
  return n;
}

}  // namespace

struct ClosingServer::Impl {
  std::string marker;
  Answer answer;
  net::Waker waker;
  net::Socket listener = net::kNoSocket;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<std::thread> workers;
  std::vector<net::Socket> sockets;
  std::vector<std::string> bodies;

  // Serves one connection until it ends, the server stops, or a request
  // that is not the first carries the marker.
  void serve(net::Socket s) {
    std::string buf;
    for (int served = 0;; ++served) {
      std::size_t headEnd;
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill(s, buf)) return;
      const std::size_t total = headEnd + 4 + contentLength(buf.substr(0, headEnd + 2));
      while (buf.size() < total)
        if (!fill(s, buf)) return;
      const std::string body = buf.substr(headEnd + 4, total - headEnd - 4);
      buf.erase(0, total);
      {
        std::lock_guard guard(mutex);
        bodies.push_back(body);
      }
      if (served > 0 && body.find(marker) != std::string::npos) {
        net::shutdownBoth(s);
        return;
      }
      const std::string reply = answer(body);
      net::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(reply.size()) + "\r\n\r\n" + reply);
    }
  }

  bool fill(net::Socket s, std::string& buf) {
    if (!net::waitReadable(s, net::Clock::now() + std::chrono::seconds(30), stop)) return false;
    char chunk[4096];
    const long n = net::receive(s, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
};

ClosingServer::ClosingServer(std::string marker, Answer answer) : impl_(std::make_unique<Impl>()) {
  impl_->marker = std::move(marker);
  impl_->answer = std::move(answer);
  if (!impl_->waker.ok()) throw std::runtime_error("waker");
  impl_->listener = net::listenLoopback(impl_->port);
  if (impl_->listener == net::kNoSocket) throw std::runtime_error("listen");
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (impl->waker.waitAccept(impl->listener, impl->stop)) {
      const net::Socket c = net::acceptFrom(impl->listener);
      if (c == net::kNoSocket) continue;
      std::lock_guard guard(impl->mutex);
      impl->sockets.push_back(c);
      impl->workers.emplace_back([impl, c] { impl->serve(c); });
    }
  });
}

ClosingServer::~ClosingServer() {
  impl_->stop = true;
  impl_->waker.wake();
  impl_->acceptor.join();
  {
    std::lock_guard guard(impl_->mutex);
    for (net::Socket s : impl_->sockets) net::shutdownBoth(s);
  }
  for (auto& w : impl_->workers) w.join();
  for (net::Socket s : impl_->sockets) net::closeSocket(s);
  net::closeSocket(impl_->listener);
}

std::string ClosingServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> ClosingServer::bodies() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->bodies;
}

int ClosingServer::arrivals(std::string_view text) const {
  int n = 0;
  for (const auto& body : bodies())
    if (body.find(text) != std::string::npos) ++n;
  return n;
}

int ClosingServer::connections() const {
  std::lock_guard guard(impl_->mutex);
  return static_cast<int>(impl_->sockets.size());
}

std::string protocolAnswer(const std::string& body) {
  const auto message = json::parse(body);
  if (!message || !message->is_object() || !message->contains("id")) return "";
  json::Value reply = json::Value::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = (*message)["id"];
  const std::string method = message->value("method", "");
  if (method == "server/discover") {
    reply["result"] = json::Value::object();
    reply["result"]["supportedVersions"] = json::Value::array({"2026-07-28"});
  } else if (method == "tools/call") {
    reply["result"] = json::Value::object();
    reply["result"]["content"] = json::Value::array();
    reply["result"]["structuredContent"] = json::Value::object();
    reply["result"]["structuredContent"]["ok"] = true;
  } else {
    reply["result"] = json::Value::object();
  }
  return json::compact(reply);
}

}  // namespace tw::testing
