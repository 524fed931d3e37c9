// The socket address of a numeric IP literal, which the POSIX and the Windows socket layers
// both bind to. Internal to the platform layer: it brings the system's socket headers with it.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string>

namespace palvorn::platform {

// Fills `address` with the IPv4 or IPv6 literal and port, and returns the address's length;
// 0 when the text is neither.
std::size_t literal_address(const std::string& literal, int port, sockaddr_storage& address);

}  // namespace palvorn::platform
