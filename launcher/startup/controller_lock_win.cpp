/*
 * Winsock version of the controller lock: a non-inheritable loopback listener whose handle a
 * ControllerLock keeps as an integer.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "launcher/startup/controller_lock.h"

namespace palvorn::startup {

ControllerLock& ControllerLock::operator=(ControllerLock&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = other.socket_;
    // Leaving -1 in the source stops its later close from closing the handle now held here.
    other.socket_ = -1;
  }
  return *this;
}

void ControllerLock::close() {
  if (socket_ != -1) ::closesocket(static_cast<SOCKET>(socket_));
  socket_ = -1;
}

std::optional<ControllerLock> acquire_controller_lock() {
  WSADATA data;
  // Asks for Winsock 2.2, which the socket calls below need; if that fails, the lock counts as
  // unavailable.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
  // Not inheritable, so that a browser started later never holds the port.
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  ControllerLock lock(static_cast<std::intptr_t>(s));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(CONTROLLER_LOCK_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No reuse option is set, so a port that is already taken makes bind fail and the lock absent.
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, 1) != 0) {
    return std::nullopt;
  }
  return lock;
}

}  // namespace palvorn::startup
