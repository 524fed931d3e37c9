// Sockets on POSIX systems, with the calls that Linux and macOS both have. Every descriptor is
// close-on-exec and non-blocking from the call that makes it (socket_fd.h, which holds the part
// that differs between the two). A write to a
// peer that has gone must fail with EPIPE instead of raising SIGPIPE: MSG_NOSIGNAL on each send
// where it exists, SO_NOSIGPIPE on the socket elsewhere.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "launcher/platform/socket.h"
#include "launcher/platform/socket_address.h"
#include "launcher/platform/socket_fd.h"

namespace palvorn::platform {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

int fd_of(NativeSocket handle) { return static_cast<int>(handle); }

// The system's text alone, for callers that say themselves what they were doing.
NetworkError system_failure(int err) {
  return NetworkError(std::strerror(err), err == ECONNREFUSED, err);
}

}  // namespace

NetworkError os_failure(const std::string& what, int err) {
  return NetworkError(what + ": " + std::strerror(err), err == ECONNREFUSED, err);
}

namespace {

// Gives a descriptor from socket_fd.h the last property that every socket of this layer has.
Socket own(int fd) {
  Socket socket(static_cast<NativeSocket>(fd));
#ifdef SO_NOSIGPIPE
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return socket;
}

}  // namespace

std::optional<Socket> new_socket(int family, int type, int protocol, int& err) {
  const int fd = posix::open_socket(family, type, protocol);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  return own(fd);
}

ConnectStart start_connect(Socket& socket, const addrinfo* ai, int& err) {
  if (::connect(fd_of(socket.native()), ai->ai_addr, ai->ai_addrlen) == 0) {
    return ConnectStart::CONNECTED;
  }
  // A non-blocking connect that a signal interrupts goes on in the background, as one in
  // progress does.
  if (errno == EINPROGRESS || errno == EINTR) return ConnectStart::IN_PROGRESS;
  err = errno;
  return ConnectStart::FAILED;
}

int pending_error(const Socket& socket) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_of(socket.native()), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

int local_address(const Socket& socket, sockaddr_storage& address) {
  socklen_t len = sizeof address;
  if (::getsockname(fd_of(socket.native()), reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    return errno;
  }
  return 0;
}

void close_native(NativeSocket handle) { ::close(fd_of(handle)); }

std::optional<std::size_t> Socket::receive_now(char* data, std::size_t size, bool peek) {
  require_open();
  for (;;) {
    const ssize_t n = ::recv(fd_of(handle_), data, size, peek ? MSG_PEEK : 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    throw os_failure("Could not receive", errno);
  }
}

std::optional<std::size_t> Socket::try_send(std::string_view first, std::string_view second) {
  require_open();
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = second.empty() ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(fd_of(handle_), &message, SEND_FLAGS);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    throw os_failure("Could not send", errno);
  }
}

std::optional<Socket> Socket::try_accept() {
  require_open();
  for (;;) {
    const int fd = posix::accept_socket(fd_of(handle_));
    if (fd >= 0) return own(fd);
    if (errno == EINTR) continue;
    // A connection that the peer reset while it waited is gone; the next one may be fine.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) {
      return std::nullopt;
    }
    throw system_failure(errno);
  }
}

bool Socket::poll_once(Readiness readiness, int timeout_ms) const {
  pollfd entry{fd_of(handle_),
               static_cast<short>(readiness == Readiness::READABLE ? POLLIN : POLLOUT), 0};
  const int rc = ::poll(&entry, 1, timeout_ms);
  if (rc > 0) return true;
  return rc < 0 && errno != EINTR;
}

bool Socket::peer_closed() const {
  if (!is_open()) return true;
  pollfd entry{fd_of(handle_), POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  if (entry.revents & (POLLERR | POLLNVAL)) return true;
  char byte;
  const ssize_t n = ::recv(fd_of(handle_), &byte, 1, MSG_PEEK);
  if (n > 0) return false;
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void Socket::set_no_delay() {
  require_open();
  const int one = 1;
  ::setsockopt(fd_of(handle_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Socket::shutdown_send() {
  require_open();
  ::shutdown(fd_of(handle_), SHUT_WR);
}

AddressList resolve(const std::string& host, int port, int flags) {
  addrinfo* found = nullptr;
  const int rc = find_stream_addresses(host, port, flags, found);
  if (rc != 0) throw NetworkError("Could not resolve " + host + ": " + ::gai_strerror(rc), false);
  return AddressList(found, ::freeaddrinfo);
}

bool is_refused_error(int os_errno) { return os_errno == ECONNREFUSED; }

namespace {

// A socket for `address`, not yet bound; an IPv6 one takes IPv6 alone.
std::optional<Socket> socket_for(const sockaddr_storage& address, bool reuse_address, int& err) {
  std::optional<Socket> socket = new_socket(address.ss_family, SOCK_STREAM, 0, err);
  if (!socket) return std::nullopt;
  const int fd = fd_of(socket->native());
  const int one = 1;
  if (address.ss_family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return socket;
}

}  // namespace

bool is_address_in_use_error(int os_errno) { return os_errno == EADDRINUSE; }

bool is_address_unavailable_error(int os_errno) {
  return os_errno == EADDRNOTAVAIL || os_errno == EAFNOSUPPORT || os_errno == EPROTONOSUPPORT;
}

Socket listen_tcp(const std::string& literal, int port, const ListenOptions& options) {
  sockaddr_storage address;
  const auto length = static_cast<socklen_t>(literal_address(literal, port, address));
  if (length == 0) {
    throw Error("Invalid listening address: " + literal);
  }
  int err = 0;
  std::optional<Socket> socket = socket_for(address, options.reuse_address, err);
  if (!socket) throw system_failure(err);
  const int fd = fd_of(socket->native());
  const int backlog = options.backlog == MAX_BACKLOG ? SOMAXCONN : options.backlog;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, backlog) != 0) {
    throw system_failure(errno);
  }
  return std::move(*socket);
}

bool can_bind_tcp(const std::string& literal, int port) {
  sockaddr_storage address;
  const auto length = static_cast<socklen_t>(literal_address(literal, port, address));
  if (length == 0) return false;
  int err = 0;
  std::optional<Socket> socket = socket_for(address, true, err);
  if (!socket) return false;
  return ::bind(fd_of(socket->native()), reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

}  // namespace palvorn::platform
