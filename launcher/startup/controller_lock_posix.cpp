/*
 * POSIX version of the controller lock: a loopback listener kept open by a ControllerLock until it
 * is closed.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "launcher/startup/controller_lock.h"

namespace palvorn::startup {

ControllerLock& ControllerLock::operator=(ControllerLock&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = other.socket_;
    // Leaving -1 in the source stops its later close from closing the socket now held here.
    other.socket_ = -1;
  }
  return *this;
}

void ControllerLock::close() {
  if (socket_ != -1) ::close(static_cast<int>(socket_));
  socket_ = -1;
}

std::optional<ControllerLock> acquire_controller_lock() {
  // SOCK_CLOEXEC keeps a program started later from inheriting the socket, and with it the lock.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ControllerLock lock(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(CONTROLLER_LOCK_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    return std::nullopt;  // the lock object closes the socket
  }
  return lock;
}

}  // namespace palvorn::startup
