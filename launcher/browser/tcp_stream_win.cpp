/*
 * Implements TcpStream over Winsock, keeping the SOCKET in fd_ as a long long that is -1 once
 * closed or moved from. Winsock is started once per process before the first address lookup. The
 * constructor makes a non-blocking connect attempt for each resolved address, all under one
 * deadline. Each send or recv is preceded by a platform::wait_socket readiness wait bounded by the
 * caller's timeout, and would-block goes back to that wait. Moves transfer the socket and leave
 * the source at -1.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "launcher/browser/tcp_stream.h"
#include "launcher/platform/interrupt.h"

namespace palvorn::browser {

namespace {

using Clock = std::chrono::steady_clock;

// std::call_once runs WSAStartup only once, even when streams are created from several threads at
// the same time.
void ensure_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

double seconds_left(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// The message carries the numeric WSA error code; only WSAECONNREFUSED sets the refused flag.
NetworkError os_failure(const std::string& what, int err) {
  return NetworkError(what + ": Windows socket error " + std::to_string(err),
                      err == WSAECONNREFUSED, err);
}

SOCKET try_connect(const addrinfo* ai, Clock::time_point deadline, int& err) {
  // A new Winsock socket blocks by default; the FIONBIO call below makes it non-blocking before
  // connect, so the deadline can be honoured.
  SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == INVALID_SOCKET) {
    err = WSAGetLastError();
    return INVALID_SOCKET;
  }
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return s;
  // WSAEWOULDBLOCK is what a non-blocking connect reports while it is still in progress; any other
  // error ends this address.
  if (WSAGetLastError() != WSAEWOULDBLOCK) {
    err = WSAGetLastError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  try {
    // A deadline already past gives a 0-second wait, meaning a single readiness check.
    const double left = seconds_left(deadline);
    if (!platform::wait_socket(static_cast<int>(s), POLLOUT, left > 0 ? left : 0)) {
      err = WSAETIMEDOUT;
      closesocket(s);
      return INVALID_SOCKET;
    }
  } catch (...) {
    closesocket(s);
    throw;
  }
  int len = sizeof err;
  err = 0;
  // Writability only means the attempt has ended; SO_ERROR holds its result, 0 for success.
  getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  if (err != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

TcpStream::TcpStream(const std::string& host, int port, double timeout) {
  // Must come before getaddrinfo, which fails until Winsock has been started.
  ensure_winsock();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The resolver's error code is dropped; the message names only the host.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    throw NetworkError("Could not resolve " + host, false);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  // This is the error reported when no attempt stores a different one.
  int err = WSAECONNREFUSED;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    const SOCKET s = try_connect(ai, deadline, err);
    if (s != INVALID_SOCKET) {
      fd_ = static_cast<long long>(s);
      return;
    }
    // A timeout has spent the shared deadline, so the remaining addresses are not tried.
    if (err == WSAETIMEDOUT) break;
  }
  if (err == WSAETIMEDOUT) throw SocketTimeout();
  throw os_failure("Could not connect to " + host + ":" + std::to_string(port), err);
}

TcpStream::~TcpStream() { close(); }

// The source is set to -1, so only this object will close the socket.
TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void TcpStream::send_all(const std::string& data, double timeout) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (fd_ < 0) throw NetworkError("The connection is closed.", false);
    if (!platform::wait_socket(static_cast<int>(fd_), POLLOUT, timeout)) throw SocketTimeout();
    // Winsock send takes an int length; `timeout` bounds each wait for buffer room, not the whole
    // transfer.
    const int n = ::send(static_cast<SOCKET>(fd_), data.data() + sent,
                         static_cast<int>(data.size() - sent), 0);
    if (n == SOCKET_ERROR) {
      // Would-block returns to the readiness wait; any other error is thrown with its WSA code.
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      throw os_failure("Could not send", WSAGetLastError());
    }
    sent += static_cast<std::size_t>(n);
  }
}

std::string TcpStream::recv_some(std::size_t max_bytes, double timeout) {
  if (max_bytes == 0) return {};
  std::string buffer(max_bytes, '\0');
  for (;;) {
    if (fd_ < 0) throw NetworkError("The connection is closed.", false);
    if (!platform::wait_socket(static_cast<int>(fd_), POLLIN, timeout)) throw SocketTimeout();
    const int n = ::recv(static_cast<SOCKET>(fd_), buffer.data(), static_cast<int>(max_bytes), 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      throw os_failure("Could not receive", WSAGetLastError());
    }
    // n is 0 once the peer has closed, which yields the empty string that callers treat as end of
    // stream.
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
}

// POLLRDNORM is the readable flag for WSAPoll, polled with a zero timeout. A ready socket is then
// peeked for one byte: data means open, 0 means closed, and an error other than would-block means
// failed.
bool TcpStream::peer_closed() const {
  if (fd_ < 0) return true;
  WSAPOLLFD entry{};
  entry.fd = static_cast<SOCKET>(fd_);
  entry.events = POLLRDNORM;
  if (WSAPoll(&entry, 1, 0) <= 0) return false;
  if (entry.revents & (POLLERR | POLLNVAL)) return true;
  char byte;
  // MSG_PEEK leaves the byte queued, and because the socket was made non-blocking in try_connect,
  // this call does not wait.
  const int n = ::recv(static_cast<SOCKET>(fd_), &byte, 1, MSG_PEEK);
  if (n > 0) return false;
  return n == 0 || WSAGetLastError() != WSAEWOULDBLOCK;
}

void TcpStream::close() {
  if (fd_ >= 0) closesocket(static_cast<SOCKET>(fd_));
  fd_ = -1;
}

bool TcpStream::is_open() const { return fd_ >= 0; }

}  // namespace palvorn::browser
