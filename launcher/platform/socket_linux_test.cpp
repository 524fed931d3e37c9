// The loopback pair of listeners where the test decides what the system offers: a child process
// in a network namespace of its own, whose port range for a port of the system's choosing is
// narrowed to two ports, and whose loopback interface can be made to lack ::1. The child reports
// what it saw in one line of text through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "launcher/platform/errors.h"
#include "launcher/platform/socket.h"

namespace palvorn::platform {
namespace {

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Enters a new network namespace (within a new user namespace unless already root) and brings
// its loopback interface up. An empty text on success, else what failed.
std::string enter_network_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const int flags = uid == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET;
  if (::unshare(flags) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (uid != 0) {
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map the user into the namespace";
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) ::close(fd);
  return up ? "" : "cannot bring the loopback interface up";
}

// Runs `body` in a child process in a network namespace of its own and returns the line it
// reports; "skip: ..." when the namespace cannot be made here.
std::string in_network_namespace(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string line = enter_network_namespace();
    if (!line.empty()) {
      line = "skip: " + line;
    } else {
      try {
        line = body();
      } catch (const std::exception& e) {
        line = std::string("failed: ") + e.what();
      }
    }
    (void)!::write(pipe_fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string line;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return line;
}

// What listen_loopback(0) gave: "127.0.0.1:{port} ::1:{port}" and so on, or its failure.
std::string pair_of_system_port() {
  std::string out;
  try {
    std::vector<Socket> listeners = listen_loopback(0);
    const char* names[] = {"127.0.0.1", "::1"};
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if (i > 0) out += ' ';
      out += std::string(i < 2 ? names[i] : "?") + ":" + std::to_string(listeners[i].local_port());
    }
  } catch (const NetworkError& e) {
    out = std::string("error: ") + e.what();
  }
  return out;
}

#define SKIP_WITHOUT_NAMESPACE(line)  \
  if ((line).rfind("skip: ", 0) == 0) \
  GTEST_SKIP() << "no network namespace for the test here (" << (line) << ")"

TEST(LoopbackListeners, APortWhoseIpv6LoopbackIsHeldIsPassedOverForAnother) {
  const std::string line = in_network_namespace([] {
    // The system offers ports 40000 and 40001 alone, and [::1] of the one it offers first is
    // held: the pair lands on the other one.
    if (!write_text("/proc/sys/net/ipv4/ip_local_port_range", "40000 40001")) {
      return std::string("cannot narrow the port range");
    }
    const int first = listen_tcp("127.0.0.1", 0).local_port();
    const int other = first == 40000 ? 40001 : 40000;
    Socket holder = listen_tcp("::1", first);
    std::string seen = pair_of_system_port();
    if (seen == "127.0.0.1:" + std::to_string(other) + " ::1:" + std::to_string(other)) {
      seen = "both on the other port";
    }
    // With that port alone offered, no port of the system's choosing has a free [::1]: the
    // pair fails as a port in use does.
    const std::string alone = std::to_string(first) + " " + std::to_string(first);
    if (!write_text("/proc/sys/net/ipv4/ip_local_port_range", alone)) {
      return std::string("cannot narrow the port range");
    }
    return seen + " | " + pair_of_system_port();
  });
  SKIP_WITHOUT_NAMESPACE(line);
  EXPECT_EQ(line, "both on the other port | error: Address already in use");
}

TEST(LoopbackListeners, ASystemWithoutIpv6LoopbackGivesTheIpv4ListenerAlone) {
  const std::string line = in_network_namespace([] {
    if (!write_text("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "1")) {
      return std::string("skip: IPv6 cannot be turned off here");
    }
    return pair_of_system_port();
  });
  SKIP_WITHOUT_NAMESPACE(line);
  EXPECT_EQ(line.rfind("127.0.0.1:", 0), 0u) << line;
  EXPECT_EQ(line.find(' '), std::string::npos) << line;
}

}  // namespace
}  // namespace palvorn::platform
