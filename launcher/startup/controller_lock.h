// The controller lock: a listening TCP socket on 127.0.0.1 port 32100 that marks the one
// launcher that watches for game pages. Whoever holds the port holds the lock; the operating
// system releases it when the process ends, however it ends.
#pragma once

#include <optional>
#include <utility>

#include "launcher/platform/socket.h"

namespace palvorn::startup {

inline constexpr int CONTROLLER_LOCK_PORT = 32100;

// The held lock socket. Closing it (or destroying the object) releases the lock. Movable, not
// copyable. The socket is never inherited by child processes: a browser started by this run
// must not keep the lock after the launcher has ended.
class ControllerLock {
 public:
  explicit ControllerLock(platform::Socket socket) : socket_(std::move(socket)) {}

  void close() { socket_.close(); }
  bool held() const { return socket_.is_open(); }

 private:
  platform::Socket socket_;
};

// Binds an IPv4 socket, without any address-reuse option, to 127.0.0.1:CONTROLLER_LOCK_PORT and
// listens with a backlog of 1. Absent when that fails for any reason: another launcher (or any
// other program) holds the port. Never accepts a connection.
std::optional<ControllerLock> acquire_controller_lock();

}  // namespace palvorn::startup
