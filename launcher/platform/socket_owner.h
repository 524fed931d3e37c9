// Who owns the TCP listener behind a loopback address and port. Any user of the machine may
// listen on a free loopback port, so the launcher trusts a DevTools endpoint or a development
// server only when the program listening there runs as the launcher's own user. The system
// knows every socket's owner: /proc/net/tcp and /proc/net/tcp6 on Linux, the owning process of
// each listener and that process's user on Windows, the socket information of the user's own
// processes on macOS.
#pragma once

namespace palvorn::platform {

enum class LoopbackHost { IPV4, IPV6 };  // 127.0.0.1, ::1

enum class ListenerOwner {
  NONE,        // nothing listens there
  OWN_USER,    // every listener there belongs to this process's user
  OTHER_USER,  // at least one listener there belongs to another user
  UNKNOWN,     // the system could not say
};

// The owner of the listeners that would take a connection to `host` at `port`: those bound to
// that address, to the wildcard address of its family, and, for 127.0.0.1, to the IPv6 wildcard
// (which takes IPv4 connections unless it is IPv6-only, something the tables do not show, so
// it always counts). Never fails.
ListenerOwner loopback_listener_owner(LoopbackHost host, int port);

}  // namespace palvorn::platform
