// The owner of loopback listeners: those of this process, where they take connections, on every
// system; on Linux also those of a child that runs as another user (when the tests run as root),
// and a system without /proc.
#include "launcher/platform/socket_owner.h"

#include <gtest/gtest.h>

#include <string>

#if defined(__linux__)
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#endif

#include "launcher/platform/socket.h"

namespace palvorn::platform {
namespace {

struct Expected {
  ListenerOwner ipv4;
  ListenerOwner ipv6;
};

void expect_owners(int port, Expected expected, const std::string& name) {
  EXPECT_EQ(loopback_listener_owner(LoopbackHost::IPV4, port), expected.ipv4) << name;
  EXPECT_EQ(loopback_listener_owner(LoopbackHost::IPV6, port), expected.ipv6) << name;
}

bool has_ipv6_loopback() {
  try {
    listen_tcp("::1", 0);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

constexpr auto NONE = ListenerOwner::NONE;
constexpr auto OWN = ListenerOwner::OWN_USER;

TEST(SocketOwner, OwnListenersCountWhereTheyTakeConnections) {
  struct Case {
    const char* address;
    Expected expected;
    bool needs_ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1", {OWN, NONE}, false},
      {"0.0.0.0", {OWN, NONE}, false},
      {"::1", {NONE, OWN}, true},
      // The table does not show whether an IPv6 wildcard is IPv6-only: it counts for both.
      {"::", {OWN, OWN}, true},
  };
  const bool ipv6 = has_ipv6_loopback();
  for (const auto& c : cases) {
    if (c.needs_ipv6 && !ipv6) continue;
    Socket listener = listen_tcp(c.address, 0);
    expect_owners(listener.local_port(), c.expected, c.address);
  }
  Socket closed = listen_tcp("127.0.0.1", 0);
  const int port = closed.local_port();
  closed.close();
  expect_owners(port, {NONE, NONE}, "a closed listener");
}

TEST(SocketOwner, AConnectionIsNoListener) {
  Socket listener = listen_tcp("127.0.0.1", 0);
  Socket client =
      connect_tcp("127.0.0.1", listener.local_port(), std::chrono::seconds(5), WaitMode::PLAIN);
  // The client's own port shows an established socket only.
  expect_owners(client.local_port(), {NONE, NONE}, "the client's port");
}

#if defined(__linux__)

// A uid that no account of the machine needs: the kernel takes any number.
constexpr uid_t TEST_UID = 61234;

// Runs `body` in a forked child and returns the integer it writes to the pipe (absent when it
// wrote none). The child keeps running until killed when `keep` is set; the returned guard ends
// it.
struct Child {
  pid_t pid = -1;
  std::optional<int> value;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void run_in_child(Child& child, const std::function<int()>& body, bool keep) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  child.pid = ::fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    ::close(pipe_fds[0]);
    const int value = body();
    (void)!::write(pipe_fds[1], &value, sizeof value);
    if (keep) ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int value = 0;
  if (::read(pipe_fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    child.value = value;
  }
  ::close(pipe_fds[0]);
}

// In the child: listens on `address` at a port of the system's choosing as TEST_UID; the port,
// or -1. Only system calls, since the child of a process with threads must not allocate.
int listen_as_test_user(const char* address) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(TEST_UID, TEST_UID, TEST_UID) != 0 ||
      ::setresuid(TEST_UID, TEST_UID, TEST_UID) != 0) {
    return -1;
  }
  sockaddr_storage storage{};
  socklen_t size = 0;
  const bool v6 = std::strchr(address, ':') != nullptr;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, address, &in6->sin6_addr) != 1) return -1;
    size = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &in4->sin_addr) != 1) return -1;
    size = sizeof *in4;
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    return -1;
  }
  return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

constexpr auto OTHER = ListenerOwner::OTHER_USER;

TEST(SocketOwner, ListenersOfAnotherUserAreTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a listener as another user";
  struct Case {
    const char* address;
    Expected expected;
    bool needs_ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1", {OTHER, NONE}, false},
      {"::1", {NONE, OTHER}, true},
      {"::", {OTHER, OTHER}, true},
  };
  const bool ipv6 = has_ipv6_loopback();
  for (const auto& c : cases) {
    if (c.needs_ipv6 && !ipv6) continue;
    Child child;
    run_in_child(
        child, [&] { return listen_as_test_user(c.address); }, true);
    ASSERT_TRUE(child.value && *child.value > 0) << c.address;
    expect_owners(*child.value, c.expected, c.address);
  }
}

TEST(SocketOwner, WithoutProcTheOwnerIsUnknown) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hide /proc in a mount namespace";
  Socket listener = listen_tcp("127.0.0.1", 0);
  const int port = listener.local_port();
  Child child;
  run_in_child(
      child,
      [port] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
          return -1;
        }
        return static_cast<int>(loopback_listener_owner(LoopbackHost::IPV4, port));
      },
      false);
  ASSERT_TRUE(child.value.has_value());
  ASSERT_NE(*child.value, -1) << "could not hide /proc";
  EXPECT_EQ(static_cast<ListenerOwner>(*child.value), ListenerOwner::UNKNOWN);
}

#endif  // __linux__

}  // namespace
}  // namespace palvorn::platform
