// Listener owners from tables in the form of Linux's /proc/net/tcp and /proc/net/tcp6, which
// the kernel shows whole to every process of a network namespace: each line holds the local
// address as the kernel stores it (32-bit words in hexadecimal, in the machine's byte order),
// the port in hexadecimal, the state (0A for LISTEN) and the owner's uid. Linux reads its own;
// the Windows build reads them too when it runs under Wine, which names no owning process.
#pragma once

#include <string>

#include "launcher/platform/socket_owner.h"

namespace palvorn::platform {

// The owner of the listeners in the two tables that take a connection to `host` at `port`
// (as loopback_listener_owner counts them), compared with `own_uid`. UNKNOWN when the IPv4
// table cannot be read; a missing IPv6 table counts as empty (a system without IPv6).
ListenerOwner owner_from_tcp_tables(const std::string& tcp, const std::string& tcp6,
                                    LoopbackHost host, int port, long own_uid);

}  // namespace palvorn::platform
