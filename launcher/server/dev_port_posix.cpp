// The loopback bind check on POSIX.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "launcher/platform/socket_fd.h"
#include "launcher/server/dev_port.h"

namespace palvorn::server::dev {

// Binds a throwaway stream socket to the loopback address and port, then closes it; only a
// successful bind gives FREE.
BindCheck try_bind_loopback(LoopbackAddress address, int port) {
  const bool v6 = address == LoopbackAddress::IPV6;
  const int fd = platform::posix::open_socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  // A family the system lacks means NO_SUCH_ADDRESS; any other socket failure counts as held.
  if (fd < 0) return errno == EAFNOSUPPORT ? BindCheck::NO_SUCH_ADDRESS : BindCheck::HELD;
  // Address reuse lets the bind succeed over connections that the last server left in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = 0;
  // IPV6_V6ONLY keeps the [::1] check to IPv6 alone.
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    sa.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  // errno is saved before close, which could overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc == 0) return BindCheck::FREE;
  // EADDRNOTAVAIL means the address is absent (no [::1]); EADDRINUSE and every other error mean
  // held.
  return err == EADDRNOTAVAIL ? BindCheck::NO_SUCH_ADDRESS : BindCheck::HELD;
}

}  // namespace palvorn::server::dev
