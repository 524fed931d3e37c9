// Sockets on Windows (Winsock 2). Sockets are created with WSA_FLAG_NO_HANDLE_INHERIT, and
// accepted ones are made non-inheritable right after the accept (Winsock has no flag for it),
// so that no child process holds one. A write to a closed connection raises no signal here.
// Every SOCKET stays a SOCKET: NativeSocket is as wide as one.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "launcher/platform/socket.h"
#include "launcher/platform/socket_address.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace palvorn::platform {

namespace {

// The most one call hands to Winsock, whose lengths are int and ULONG.
constexpr std::size_t MAX_TRANSFER = 1u << 30;

SOCKET socket_of(NativeSocket handle) { return static_cast<SOCKET>(handle); }

// Winsock is started once, before the first socket, and stays started for the whole run.
void ensure_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// The text for a Winsock error. The failures that the launcher reports to the user read as they
// do on the other systems; the rest are the system's text, without the line break and full stop
// that FormatMessage ends it with.
std::string error_text(int err) {
  switch (err) {
    case WSAEADDRINUSE:
      return "Address already in use";
    case WSAEADDRNOTAVAIL:
      return "Cannot assign requested address";
    case WSAECONNREFUSED:
      return "Connection refused";
    case WSAECONNRESET:
      return "Connection reset by peer";
    case WSAETIMEDOUT:
      return "Connection timed out";
    case WSAEMFILE:
      return "Too many open files";
    case WSAEACCES:
      return "Permission denied";
    case WSAENETUNREACH:
      return "Network is unreachable";
    case WSAEHOSTUNREACH:
      return "No route to host";
    default:
      break;
  }
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string message = length != 0 && text != nullptr
                            ? std::string(text, length)
                            : "Windows socket error " + std::to_string(err);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  if (!message.empty() && message.back() == '.') message.pop_back();
  return message;
}

// The system's text alone, for callers that say themselves what they were doing.
NetworkError system_failure(int err) {
  return NetworkError(error_text(err), err == WSAECONNREFUSED, err);
}

}  // namespace

NetworkError os_failure(const std::string& what, int err) {
  return NetworkError(what + ": " + error_text(err), err == WSAECONNREFUSED, err);
}

namespace {

bool make_non_blocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

std::optional<Socket> new_socket(int family, int type, int protocol, int& err) {
  ensure_winsock();
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    err = ::WSAGetLastError();
    return std::nullopt;
  }
  Socket socket(static_cast<NativeSocket>(s));
  if (!make_non_blocking(s)) {
    err = ::WSAGetLastError();
    return std::nullopt;
  }
  return socket;
}

ConnectStart start_connect(Socket& socket, const addrinfo* ai, int& err) {
  if (::connect(socket_of(socket.native()), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
    return ConnectStart::CONNECTED;
  }
  if (const int started = ::WSAGetLastError(); started != WSAEWOULDBLOCK) {
    err = started;
    return ConnectStart::FAILED;
  }
  return ConnectStart::IN_PROGRESS;
}

// WSAPoll reports a failed connect as an error or a hang-up; SO_ERROR then tells which failure
// it was.
int pending_error(const Socket& socket) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(socket_of(socket.native()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err),
                   &len) != 0) {
    return ::WSAGetLastError();
  }
  return err;
}

int local_address(const Socket& socket, sockaddr_storage& address) {
  int len = sizeof address;
  if (::getsockname(socket_of(socket.native()), reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    return ::WSAGetLastError();
  }
  return 0;
}

void close_native(NativeSocket handle) { ::closesocket(socket_of(handle)); }

std::optional<std::size_t> Socket::receive_now(char* data, std::size_t size, bool peek) {
  require_open();
  const int want = static_cast<int>(std::min(size, MAX_TRANSFER));
  for (;;) {
    const int n = ::recv(socket_of(handle_), data, want, peek ? MSG_PEEK : 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK) return std::nullopt;
    throw os_failure("Could not receive", err);
  }
}

std::optional<std::size_t> Socket::try_send(std::string_view first, std::string_view second) {
  require_open();
  WSABUF parts[2];
  parts[0].len = static_cast<ULONG>(std::min(first.size(), MAX_TRANSFER));
  parts[0].buf = const_cast<char*>(first.data());
  parts[1].len = static_cast<ULONG>(std::min(second.size(), MAX_TRANSFER));
  parts[1].buf = const_cast<char*>(second.data());
  // The second part only follows a first part that is sent whole.
  const DWORD count = second.empty() || first.size() > MAX_TRANSFER ? 1 : 2;
  for (;;) {
    DWORD sent = 0;
    if (::WSASend(socket_of(handle_), parts, count, &sent, 0, nullptr, nullptr) == 0) {
      return static_cast<std::size_t>(sent);
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK) return std::nullopt;
    throw os_failure("Could not send", err);
  }
}

std::optional<Socket> Socket::try_accept() {
  require_open();
  for (;;) {
    const SOCKET s = ::accept(socket_of(handle_), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      Socket socket(static_cast<NativeSocket>(s));
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      make_non_blocking(s);
      return socket;
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    // A connection that the peer reset while it waited is gone; the next one may be fine.
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET) return std::nullopt;
    throw system_failure(err);
  }
}

bool Socket::poll_once(Readiness readiness, int timeout_ms) const {
  WSAPOLLFD entry{};
  entry.fd = socket_of(handle_);
  entry.events = readiness == Readiness::READABLE ? POLLRDNORM : POLLWRNORM;
  const int rc = ::WSAPoll(&entry, 1, timeout_ms);
  if (rc > 0) return true;
  return rc == SOCKET_ERROR && ::WSAGetLastError() != WSAEINTR;
}

bool Socket::peer_closed() const {
  if (!is_open()) return true;
  WSAPOLLFD entry{};
  entry.fd = socket_of(handle_);
  entry.events = POLLRDNORM;
  if (::WSAPoll(&entry, 1, 0) <= 0) return false;
  if (entry.revents & (POLLERR | POLLNVAL)) return true;
  char byte;
  const int n = ::recv(socket_of(handle_), &byte, 1, MSG_PEEK);
  if (n > 0) return false;
  return n == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK;
}

void Socket::set_no_delay() {
  require_open();
  const BOOL one = TRUE;
  ::setsockopt(socket_of(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
}

void Socket::shutdown_send() {
  require_open();
  ::shutdown(socket_of(handle_), SD_SEND);
}

AddressList resolve(const std::string& host, int port, int flags) {
  ensure_winsock();
  addrinfo* found = nullptr;
  const int rc = find_stream_addresses(host, port, flags, found);
  if (rc != 0) throw NetworkError("Could not resolve " + host + ": " + error_text(rc), false);
  return AddressList(found, ::freeaddrinfo);
}

bool is_refused_error(int os_errno) { return os_errno == WSAECONNREFUSED; }

namespace {

// A socket for `address`, not yet bound; an IPv6 one takes IPv6 alone (the system's default,
// set all the same). Address reuse stays off: on Windows SO_REUSEADDR lets another socket take
// over a port that is in use, which is the opposite of what it is asked for.
std::optional<Socket> socket_for(const sockaddr_storage& address, int& err) {
  std::optional<Socket> socket = new_socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP, err);
  if (!socket) return std::nullopt;
  if (address.ss_family == AF_INET6) {
    const DWORD one = 1;
    ::setsockopt(socket_of(socket->native()), IPPROTO_IPV6, IPV6_V6ONLY,
                 reinterpret_cast<const char*>(&one), sizeof one);
  }
  return socket;
}

}  // namespace

bool is_address_in_use_error(int os_errno) { return os_errno == WSAEADDRINUSE; }

bool is_address_unavailable_error(int os_errno) {
  return os_errno == WSAEADDRNOTAVAIL || os_errno == WSAEAFNOSUPPORT ||
         os_errno == WSAEPROTONOSUPPORT;
}

Socket listen_tcp(const std::string& literal, int port, const ListenOptions& options) {
  ensure_winsock();
  sockaddr_storage address;
  const auto length = static_cast<int>(literal_address(literal, port, address));
  if (length == 0) {
    throw Error("Invalid listening address: " + literal);
  }
  int err = 0;
  std::optional<Socket> socket = socket_for(address, err);
  if (!socket) throw system_failure(err);
  const SOCKET s = socket_of(socket->native());
  const int backlog = options.backlog == MAX_BACKLOG ? SOMAXCONN : options.backlog;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(s, backlog) != 0) {
    throw system_failure(::WSAGetLastError());
  }
  return std::move(*socket);
}

bool can_bind_tcp(const std::string& literal, int port) {
  ensure_winsock();
  sockaddr_storage address;
  const auto length = static_cast<int>(literal_address(literal, port, address));
  if (length == 0) return false;
  int err = 0;
  std::optional<Socket> socket = socket_for(address, err);
  if (!socket) return false;
  return ::bind(socket_of(socket->native()), reinterpret_cast<const sockaddr*>(&address), length) ==
         0;
}

}  // namespace palvorn::platform
