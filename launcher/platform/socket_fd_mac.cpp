// macOS has neither SOCK_CLOEXEC nor accept4: the flags are set right after the call. A child
// started by another thread in between still holds no descriptor of ours, because the process
// layer closes every inherited descriptor beyond the standard three in the child.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "launcher/platform/socket_fd.h"

namespace palvorn::platform::posix {

namespace {

int with_flags(int fd) {
  if (fd < 0) return fd;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

int open_socket(int family, int type, int protocol) {
  return with_flags(::socket(family, type, protocol));
}

int accept_socket(int listener) { return with_flags(::accept(listener, nullptr, nullptr)); }

}  // namespace palvorn::platform::posix
