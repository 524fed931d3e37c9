// Linux: the flags come with the descriptor, so no other thread's child can ever inherit it.
#include <sys/socket.h>

#include "launcher/platform/socket_fd.h"

namespace palvorn::platform::posix {

int open_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}

int accept_socket(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

}  // namespace palvorn::platform::posix
