// TCP sockets for every connection the launcher makes or takes: the DevTools stream, the local
// server and the controller lock. This is the one place where sockets are created, so the one
// place that makes them close-on-exec (non-inheritable on Windows), so that no child process
// ever holds one, and that keeps a write to a vanished peer from raising SIGPIPE. Every socket
// is non-blocking: the `try_` operations never wait, and the others wait through `Socket::wait`
// up to a deadline, watching the interrupt flag in their interruptible mode. Failures are
// NetworkError with the OS error number kept; a refused connect has refused() set, and a
// deadline that passes is the narrower SocketTimeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/platform/errors.h"
#include "launcher/platform/interrupt.h"

namespace palvorn::platform {

// The OS handle: a descriptor on POSIX, a SOCKET on Windows. Wide enough for a SOCKET, which is
// never narrowed to int.
using NativeSocket = std::uintptr_t;
// No socket. Both -1 (POSIX) and INVALID_SOCKET (Windows) convert to this value.
inline constexpr NativeSocket NO_SOCKET = ~NativeSocket{0};

enum class Readiness { READABLE, WRITABLE };

// A deadline passed before the peer answered the connect, sent data or took data. The message
// is "timed out".
class SocketTimeout : public NetworkError {
 public:
  SocketTimeout() : NetworkError("timed out", false) {}
};

// One owned socket, closed on destruction. Movable, not copyable; the moved-from object holds
// no socket. One thread uses a socket at a time. Operations other than `close`, `is_open`,
// `native` and `peer_closed` fail with NetworkError "The connection is closed." once it is
// closed.
class Socket {
 public:
  Socket() = default;
  // Takes ownership of a handle that this layer made (non-blocking and not inheritable).
  explicit Socket(NativeSocket handle) : handle_(handle) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = NO_SOCKET; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool is_open() const { return handle_ != NO_SOCKET; }
  // The handle, still owned by this object, for a caller that watches several sockets at once.
  NativeSocket native() const { return handle_; }
  // Closes at once. Safe to call more than once.
  void close();

  // The local port the socket is bound to.
  int local_port() const;

  // Takes up to `size` (more than 0) received bytes into `data` without waiting: their count, 0
  // once the peer has ended the stream, absent when nothing has arrived yet.
  std::optional<std::size_t> try_receive(char* data, std::size_t size);
  // The same, but the bytes stay in the socket for the next receive.
  std::optional<std::size_t> try_peek(char* data, std::size_t size);
  // Hands `first` and then `second` to the system in one gather write, without waiting: the
  // number of bytes taken from the two together, absent when the send buffer is full.
  std::optional<std::size_t> try_send(std::string_view first, std::string_view second = {});
  // On a listening socket: the next pending connection, non-blocking and not inheritable like
  // every socket here; absent when none is waiting, also when one was reset before it was taken.
  // Fails with NetworkError whose message is the system's text alone (for example "Too many
  // open files"), so that the caller can say what it was doing.
  std::optional<Socket> try_accept();

  // Waits until the socket is ready, or the deadline passes: true when ready, also on an error
  // or a hang-up, so that the next transfer reports it; false at the deadline. In the
  // interruptible mode it throws `Interrupted` once the flag is raised.
  bool wait(Readiness readiness, Deadline deadline, WaitMode mode) const;

  // Waits for at least one byte (or the end of the stream) and takes up to `size` of them: the
  // count, 0 once the peer has ended the stream. Throws SocketTimeout at the deadline.
  std::size_t receive(char* data, std::size_t size, Deadline deadline, WaitMode mode);
  // Sends all of `first` and then all of `second`. Each wait for room in the send buffer is
  // bounded by `wait` on its own, so a peer that keeps taking bytes, however slowly, is not cut
  // off. Throws SocketTimeout when one wait passes its bound.
  void send_all(std::string_view first, std::string_view second, std::chrono::milliseconds wait,
                WaitMode mode);

  // For a listener: true when a connection waits to be accepted, looked at without waiting.
  bool connection_waiting() const;

  // True when the peer has ended the stream or the connection has failed, looked at without
  // waiting and without taking data; false while it is open, also when unread data waits in it.
  // True for a closed Socket.
  bool peer_closed() const;

  // Sends small writes at once instead of gathering them (TCP_NODELAY).
  void set_no_delay();
  // Ends our direction of the stream; the peer reads the end of the stream once it has read
  // what was sent. Receiving goes on.
  void shutdown_send();

 private:
  // One poll of the handle for at most `timeout_ms` (-1: without end); true when ready.
  bool poll_once(Readiness readiness, int timeout_ms) const;
  std::optional<std::size_t> receive_now(char* data, std::size_t size, bool peek);
  void require_open() const;

  NativeSocket handle_ = NO_SOCKET;
};

// True when `os_errno` (from this layer or from another library's socket calls) says that the
// peer refused the connection: ECONNREFUSED on POSIX, WSAECONNREFUSED on Windows.
bool is_refused_error(int os_errno);

// True when `os_errno` says that another socket holds the address and port: EADDRINUSE on POSIX,
// WSAEADDRINUSE on Windows.
bool is_address_in_use_error(int os_errno);

// True when `os_errno` says that the system has no such address here, or no such address family
// (a system without IPv6, or a loopback interface without ::1).
bool is_address_unavailable_error(int os_errno);

// The largest backlog the system allows.
inline constexpr int MAX_BACKLOG = -1;

struct ListenOptions {
  int backlog = MAX_BACKLOG;
  // Lets a listener bind its port again while connections of an earlier one linger in
  // TIME_WAIT. Only on POSIX: on Windows the same option would let another program take over
  // the port, so it has no effect there.
  bool reuse_address = false;
};

// Resolves `host` and tries each of its addresses in turn, all within `timeout`.
// Fails with NetworkError "Could not resolve {host}: {reason}", SocketTimeout when the time
// runs out, and otherwise NetworkError "Could not connect to {host}:{port}: {reason}" with the
// error of the last address tried (refused() set when it was refused).
Socket connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout,
                   WaitMode mode);

// connect_tcp over the given addresses instead of what `host` resolves to: each numeric literal
// in `addresses` is tried in turn, each with the whole time-out. Failures name `host`.
Socket connect_tcp_addresses(const std::string& host, const std::vector<std::string>& addresses,
                             int port, std::chrono::milliseconds timeout, WaitMode mode);

// Binds to `address` (an IPv4 or IPv6 literal such as "127.0.0.1" or "::1") at `port` (0: the
// system chooses) and listens. An IPv6 listener takes IPv6 alone (IPV6_V6ONLY), never the
// IPv4-mapped addresses. Fails with Error "Invalid listening address: {address}", or with
// NetworkError whose message is the system's text alone, for example "Address already in use",
// and whose os_errno() is the system's error number.
Socket listen_tcp(const std::string& address, int port, const ListenOptions& options = {});

// How many ports of the system's choosing `listen_loopback` tries before it gives up.
inline constexpr int LOOPBACK_PORT_ATTEMPTS = 8;

// Listens on both loopback addresses of one port: 127.0.0.1 first, then ::1, which a client that
// resolves "localhost" may try first. A system without IPv6 loopback (no such family, or no ::1)
// gives the IPv4 listener alone. With `port` 0 the system chooses the port for 127.0.0.1; when
// ::1 of that port is held by another socket, another port is chosen, up to
// LOOPBACK_PORT_ATTEMPTS ports. Fails as listen_tcp does, the same way whichever of the two
// addresses is held elsewhere ("Address already in use").
std::vector<Socket> listen_loopback(int port, const ListenOptions& options = {});

// True when a TCP socket can be bound to `address` (an IPv4 or IPv6 literal) at `port` now. The
// socket never listens and is closed again. On POSIX it asks for address reuse, so that
// connections of an ended listener lingering in TIME_WAIT do not count as a holder; on Windows,
// where the same option would bind over a port in use, it does not. Never fails.
bool can_bind_tcp(const std::string& address, int port);

}  // namespace palvorn::platform
