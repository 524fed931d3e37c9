// The port check of development mode against connections in TIME_WAIT. The last development
// server's connections linger there after it has ended, on the port and at both loopback
// addresses; they hold no listener, and the check must not take them for another program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "launcher/server/dev_port.h"
#include "launcher/server/dev_server.h"

namespace palvorn::server::dev {
namespace {

// One loopback socket address of either family.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  Address(LoopbackAddress address, int port) {
    if (address == LoopbackAddress::IPV4) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(static_cast<std::uint16_t>(port));
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(static_cast<std::uint16_t>(port));
      sa->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

struct Fd {
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
};

int port_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// A plain bind (no address reuse) of `address` at `port`: 0, or the errno of the failure.
int plain_bind(LoopbackAddress address, int port) {
  const Address at(address, port);
  Fd fd(::socket(at.family(), SOCK_STREAM, 0));
  const int one = 1;
  if (address == LoopbackAddress::IPV6) {
    ::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  return ::bind(fd.fd, at.get(), at.length) == 0 ? 0 : errno;
}

// Serves one connection at `address` and `port` (0: any) as the development server's runtime
// does, with a listener that asks for address reuse, and closes it from the server's side
// first, so that the server's end of it stays in TIME_WAIT on the port. The listener is
// closed too. The port, or absent when the listener could not bind there.
std::optional<int> leave_time_wait(LoopbackAddress address, int port) {
  const Address at(address, port);
  Fd listener(::socket(at.family(), SOCK_STREAM, 0));
  const int one = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (address == LoopbackAddress::IPV6) {
    ::setsockopt(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (::bind(listener.fd, at.get(), at.length) != 0 || ::listen(listener.fd, 1) != 0) {
    return std::nullopt;
  }
  const int bound = port_of(listener.fd);
  const Address target(address, bound);
  Fd client(::socket(at.family(), SOCK_STREAM, 0));
  EXPECT_EQ(::connect(client.fd, target.get(), target.length), 0) << std::strerror(errno);
  Fd served(::accept(listener.fd, nullptr, nullptr));
  EXPECT_GE(served.fd, 0);
  served.close();  // the server's side ends first
  char byte = 0;
  EXPECT_EQ(::read(client.fd, &byte, 1), 0);  // the client has seen the end
  client.close();
  listener.close();
  return bound;
}

TEST(DevServerPortTimeWait, APortLeftInTimeWaitByTheLastServerIsFree) {
  // One port with a connection in TIME_WAIT at 127.0.0.1, and at [::1] where the system has it.
  const bool ipv6 = has_ipv6_loopback();
  int port = 0;
  for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
    const std::optional<int> v4 = leave_time_wait(LoopbackAddress::IPV4, 0);
    ASSERT_TRUE(v4.has_value());
    if (!ipv6 || leave_time_wait(LoopbackAddress::IPV6, *v4)) port = *v4;
  }
  ASSERT_NE(port, 0);
  // The fixture does what it says: a bind without address reuse fails on those connections.
  // (The client's FIN may still be on its way: look again for a moment.)
  for (int i = 0; i < 100 && plain_bind(LoopbackAddress::IPV4, port) != EADDRINUSE; ++i) {
    ::usleep(10000);
  }
  ASSERT_EQ(plain_bind(LoopbackAddress::IPV4, port), EADDRINUSE);
  if (ipv6) {
    ASSERT_EQ(plain_bind(LoopbackAddress::IPV6, port), EADDRINUSE);
  }

  EXPECT_EQ(try_bind_loopback(LoopbackAddress::IPV4, port), BindCheck::FREE);
  if (ipv6) {
    EXPECT_EQ(try_bind_loopback(LoopbackAddress::IPV6, port), BindCheck::FREE);
  }
  EXPECT_TRUE(can_bind_port(port));
}

}  // namespace
}  // namespace palvorn::server::dev
