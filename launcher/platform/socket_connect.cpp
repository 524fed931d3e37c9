// The connect loop that every system shares: each resolved address in turn, each with the whole
// time-out, and the last address's failure reported. The attempts themselves are the system's
// (socket_posix.cpp, socket_win.cpp).
#include <vector>

#include "launcher/platform/socket.h"
#include "launcher/platform/socket_address.h"

namespace palvorn::platform {

namespace {

Socket connect_first(const std::string& host, const std::vector<AddressList>& lists, int port,
                     std::chrono::milliseconds timeout, WaitMode mode) {
  int err = CONNECT_REFUSED;
  // Each address gets the whole time-out: a silent first address (an IPv6 one that a firewall
  // drops, say) must not hide a second one that answers.
  for (const AddressList& list : lists) {
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
      if (std::optional<Socket> socket = try_connect(ai, deadline_in(timeout), mode, err)) {
        return std::move(*socket);
      }
    }
  }
  if (err == CONNECT_TIMED_OUT) throw SocketTimeout();
  throw os_failure("Could not connect to " + host + ":" + std::to_string(port), err);
}

}  // namespace

std::optional<Socket> try_connect(const addrinfo* ai, Deadline deadline, WaitMode mode, int& err) {
  std::optional<Socket> socket = new_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, err);
  if (!socket) return std::nullopt;
  switch (start_connect(*socket, ai, err)) {
    case ConnectStart::CONNECTED:
      return socket;
    case ConnectStart::FAILED:
      return std::nullopt;
    case ConnectStart::IN_PROGRESS:
      break;
  }
  if (!socket->wait(Readiness::WRITABLE, deadline, mode)) {
    err = CONNECT_TIMED_OUT;
    return std::nullopt;
  }
  err = pending_error(*socket);
  if (err != 0) return std::nullopt;
  return socket;
}

int find_stream_addresses(const std::string& host, int port, int flags, addrinfo*& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  found = nullptr;
  return ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
}

void Socket::close() {
  if (handle_ != NO_SOCKET) close_native(handle_);
  handle_ = NO_SOCKET;
}

int Socket::local_port() const {
  require_open();
  sockaddr_storage address{};
  if (const int err = local_address(*this, address); err != 0) {
    throw os_failure("Could not read the socket's address", err);
  }
  return port_of(address);
}

Socket connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout,
                   WaitMode mode) {
  std::vector<AddressList> lists;
  lists.push_back(resolve(host, port, 0));
  return connect_first(host, lists, port, timeout, mode);
}

Socket connect_tcp_addresses(const std::string& host, const std::vector<std::string>& addresses,
                             int port, std::chrono::milliseconds timeout, WaitMode mode) {
  std::vector<AddressList> lists;
  for (const std::string& address : addresses) {
    lists.push_back(resolve(address, port, AI_NUMERICHOST));
  }
  return connect_first(host, lists, port, timeout, mode);
}

}  // namespace palvorn::platform
