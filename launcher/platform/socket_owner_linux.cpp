// The owners of listening sockets on Linux, from the kernel's tables (socket_owner_tables.h).
// Without /proc (a root without it) nothing can be told.
#include <unistd.h>

#include "launcher/platform/socket_owner.h"
#include "launcher/platform/socket_owner_tables.h"

namespace palvorn::platform {

ListenerOwner loopback_listener_owner(LoopbackHost host, int port) {
  return owner_from_tcp_tables("/proc/net/tcp", "/proc/net/tcp6", host, port,
                               static_cast<long>(::geteuid()));
}

}  // namespace palvorn::platform
