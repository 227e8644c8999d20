// The sign-in server's sockets on Windows (Winsock).
#include "server/loopback_server_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace tw::server::sys {
namespace {

// A closed or shut-down socket does not end a wait here, so waits wake this
// often to look at their stop flag.
constexpr int kWakeMillis = 100;

SOCKET sock(socketHandle s) { return static_cast<SOCKET>(s); }

}  // namespace

std::string lastError() { return "error " + std::to_string(WSAGetLastError()); }

socketHandle listenLoopback(int& port) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return kNoSocket;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return kNoSocket;
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  // No handle is inherited by the programs this one starts.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int code = WSAGetLastError();
    closesocket(s);
    WSASetLastError(code);
    return kNoSocket;
  }
  // The long queue of waiting connections (the system's largest) costs no
  // threads, and keeps a flood of connections from turning the browser's
  // away before the server can make room for it.
  port = ntohs(addr.sin_port);
  return static_cast<socketHandle>(s);
}

socketHandle acceptFrom(socketHandle listener) {
  const SOCKET c = ::accept(sock(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) return kNoSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  return static_cast<socketHandle>(c);
}

void closeSocket(socketHandle s) { closesocket(sock(s)); }

void shutdownSend(socketHandle s) { ::shutdown(sock(s), SD_SEND); }

void shutdownBoth(socketHandle s) { ::shutdown(sock(s), SD_BOTH); }

bool sendAll(socketHandle s, std::string_view data) {
  while (!data.empty()) {
    const int n = ::send(sock(s), data.data(),
                         static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long receive(socketHandle s, char* buf, std::size_t size) {
  return ::recv(sock(s), buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
}

bool waitReadable(socketHandle s, clock::time_point deadline, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    WSAPOLLFD p{sock(s), POLLRDNORM, 0};
    const int n = WSAPoll(&p, 1, static_cast<int>(std::min<long long>(left, kWakeMillis)));
    if (n > 0) return true;
    if (n < 0) return false;
  }
}

waker::waker() = default;
waker::~waker() = default;
bool waker::ok() const { return true; }
void waker::wake() {}

bool waker::waitAccept(socketHandle listener, const std::atomic<bool>& stop) {
  return waitReadable(listener, clock::time_point::max(), stop);
}

void waker::pause(int ms) { Sleep(static_cast<DWORD>(ms)); }

}  // namespace tw::server::sys
