// The parts of the socket layer that are the same on every system: deadlines, the interrupt
// watch, the loops that wait between non-blocking transfers, and the loopback pair of listeners.
// The system calls themselves are in socket_posix.cpp and socket_win.cpp.
#include "launcher/platform/socket.h"

#include <algorithm>
#include <climits>

#include "launcher/platform/interrupt.h"

namespace palvorn::platform {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = NO_SOCKET;
  }
  return *this;
}

void Socket::require_open() const {
  if (!is_open()) throw NetworkError("The connection is closed.", false);
}

bool Socket::connection_waiting() const {
  require_open();
  return poll_once(Readiness::READABLE, 0);
}

std::optional<std::size_t> Socket::try_receive(char* data, std::size_t size) {
  return receive_now(data, size, false);
}

std::optional<std::size_t> Socket::try_peek(char* data, std::size_t size) {
  return receive_now(data, size, true);
}

bool Socket::wait(Readiness readiness, Deadline deadline, WaitMode mode) const {
  require_open();
  return wait_until_ready(deadline, mode,
                          [&](int timeout_ms) { return poll_once(readiness, timeout_ms); });
}

std::size_t Socket::receive(char* data, std::size_t size, Deadline deadline, WaitMode mode) {
  if (mode == WaitMode::INTERRUPTIBLE) check_interrupt();
  for (;;) {
    if (const auto n = try_receive(data, size)) return *n;
    if (!wait(Readiness::READABLE, deadline, mode)) throw SocketTimeout();
  }
}

void Socket::send_all(std::string_view first, std::string_view second,
                      std::chrono::milliseconds wait_bound, WaitMode mode) {
  if (mode == WaitMode::INTERRUPTIBLE) check_interrupt();
  while (!first.empty() || !second.empty()) {
    const auto n = try_send(first, second);
    if (!n) {
      if (!wait(Readiness::WRITABLE, deadline_in(wait_bound), mode)) throw SocketTimeout();
      continue;
    }
    const std::size_t from_first = std::min(*n, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(*n - from_first);
  }
}

std::vector<Socket> listen_loopback(int port, const ListenOptions& options) {
  // The IPv4 listeners whose port was taken on ::1 stay open until the end, so that the system
  // offers a new port each time instead of the same one again.
  std::vector<Socket> passed_over;
  for (int attempt = 1;; ++attempt) {
    Socket v4 = listen_tcp("127.0.0.1", port, options);
    std::vector<Socket> listeners;
    try {
      Socket v6 = listen_tcp("::1", v4.local_port(), options);
      listeners.push_back(std::move(v4));
      listeners.push_back(std::move(v6));
      return listeners;
    } catch (const NetworkError& e) {
      if (is_address_unavailable_error(e.os_errno())) {
        listeners.push_back(std::move(v4));  // no IPv6 loopback, which nobody can take then
        return listeners;
      }
      if (port != 0 || !is_address_in_use_error(e.os_errno()) ||
          attempt == LOOPBACK_PORT_ATTEMPTS) {
        throw;
      }
      passed_over.push_back(std::move(v4));
    }
  }
}

}  // namespace palvorn::platform
