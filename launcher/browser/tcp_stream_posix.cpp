/*
 * Implements TcpStream over POSIX sockets, holding a raw descriptor in fd_ that is -1 once closed
 * or moved from. The constructor resolves the host and tries each address with a non-blocking
 * connect. All attempts share one deadline, and the first address that connects is kept. send_all
 * and recv_some call platform::wait_socket before every system call, so each wait is bounded by
 * the caller's timeout, and a false result becomes SocketTimeout. Moves hand the descriptor over
 * and leave the source at -1, so exactly one object closes it.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "launcher/browser/tcp_stream.h"
#include "launcher/platform/interrupt.h"

namespace palvorn::browser {

namespace {

using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed; callers clamp the result to 0 before waiting.
double seconds_left(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// Adds the strerror text for errno to the message; only ECONNREFUSED sets the refused flag.
NetworkError os_failure(const std::string& what, int err) {
  return NetworkError(what + ": " + std::strerror(err), err == ECONNREFUSED, err);
}

// One attempt on one address; the connected descriptor, or -1 with `err` set.
int try_connect(const addrinfo* ai, Clock::time_point deadline, int& err) {
  // SOCK_NONBLOCK makes connect return at once with EINPROGRESS, so the wait below can honour the
  // deadline; SOCK_CLOEXEC keeps the descriptor out of child processes.
  const int fd =
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  // A non-blocking connect can still complete immediately, typically to a local address.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    err = errno;
    ::close(fd);
    return -1;
  }
  // If wait_socket throws, the descriptor is closed before the exception propagates, so it does
  // not leak.
  try {
    // With the deadline already past, the wait is for 0 seconds: a single readiness check, and
    // ETIMEDOUT if the socket is not yet writable.
    if (!platform::wait_socket(fd, POLLOUT,
                               seconds_left(deadline) > 0 ? seconds_left(deadline) : 0)) {
      err = ETIMEDOUT;
      ::close(fd);
      return -1;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Writability only means the attempt has ended; SO_ERROR holds its outcome, 0 for success or an
  // errno such as ECONNREFUSED.
  socklen_t len = sizeof err;
  err = 0;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// One deadline covers every address: with timeout 5 and two addresses, a first attempt that takes
// 3 s leaves 2 s for the second.
TcpStream::TcpStream(const std::string& host, int port, double timeout) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    throw NetworkError("Could not resolve " + host + ": " + ::gai_strerror(rc), false);
  }
  // Frees the address list on every exit, including exceptions from try_connect.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  // This is the error reported when no attempt stores a different one.
  int err = ECONNREFUSED;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    const int fd = try_connect(ai, deadline, err);
    if (fd >= 0) {
      // TCP_NODELAY sends each small frame at once instead of holding it back to coalesce with
      // later data.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      return;
    }
    // A timeout has used up the shared deadline, so later addresses would get 0 seconds. Other
    // errors move on to the next address, and the last error is the one reported.
    if (err == ETIMEDOUT) break;
  }
  if (err == ETIMEDOUT) throw SocketTimeout();
  throw os_failure("Could not connect to " + host + ":" + std::to_string(port), err);
}

TcpStream::~TcpStream() { close(); }

// The source is left at -1, so its destructor closes nothing.
TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor this object held before taking over the other's; the self-check
    // keeps a self-move from closing its own socket.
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
    // The wait comes before every send, so `timeout` bounds each wait for buffer room, not the
    // whole transfer.
    if (!platform::wait_socket(static_cast<int>(fd_), POLLOUT, timeout)) throw SocketTimeout();
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal,
    // which would otherwise end the process.
    const ssize_t n =
        ::send(static_cast<int>(fd_), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      // An interrupted or spuriously woken send goes round again and waits anew.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw os_failure("Could not send", errno);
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
    const ssize_t n = ::recv(static_cast<int>(fd_), buffer.data(), max_bytes, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw os_failure("Could not receive", errno);
    }
    // n is 0 once the peer has closed, which yields the empty string that callers treat as end of
    // stream.
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
}

// Readable means either data or end of stream, so a ready socket is peeked for one byte: more than
// 0 means open, 0 means the peer closed, and an error other than would-block or EINTR means the
// stream failed.
bool TcpStream::peer_closed() const {
  if (fd_ < 0) return true;
  pollfd entry{static_cast<int>(fd_), POLLIN, 0};
  // A socket with nothing ready, or a failed poll, counts as open.
  if (::poll(&entry, 1, 0) <= 0) return false;
  if (entry.revents & (POLLERR | POLLNVAL)) return true;
  char byte;
  // MSG_PEEK leaves the byte queued for the next recv_some, and MSG_DONTWAIT keeps the call from
  // blocking.
  const ssize_t n = ::recv(static_cast<int>(fd_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Resetting fd_ to -1 makes a second close, or the destructor after close, do nothing.
void TcpStream::close() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  fd_ = -1;
}

bool TcpStream::is_open() const { return fd_ >= 0; }

}  // namespace palvorn::browser
