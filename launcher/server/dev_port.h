// Whether the two loopback addresses of a port, 127.0.0.1 and [::1], are free. The game page
// reaches the development server as `localhost`, which the browser tries on [::1] first, so a
// port counts as free for the development server only when neither address is held: a program
// on [::1] alone would otherwise serve the page's loader.
#pragma once

namespace palvorn::server::dev {

enum class LoopbackAddress { IPV4, IPV6 };  // 127.0.0.1, [::1]

enum class BindCheck {
  FREE,             // a socket could be bound there now
  HELD,             // the bind failed: something holds the address (or no socket could be made)
  NO_SUCH_ADDRESS,  // the system has no such address (no IPv6), so nothing can hold it either
};

// Binds a TCP socket to `address` at `port` (0: any port) and closes it again; it never
// listens. On POSIX it asks for address reuse, so that connections of an ended listener
// lingering in TIME_WAIT do not count as a holder; on Windows, where the same option would
// bind over a port in use, it does not. Never fails.
BindCheck try_bind_loopback(LoopbackAddress address, int port);

// True when the system has the IPv6 loopback address [::1].
inline bool has_ipv6_loopback() {
  return try_bind_loopback(LoopbackAddress::IPV6, 0) != BindCheck::NO_SUCH_ADDRESS;
}

}  // namespace palvorn::server::dev
