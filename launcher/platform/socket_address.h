// What the POSIX and the Windows socket layers share below the system calls: the socket address
// of a numeric IP literal, which both bind to, and the system's parts of a connect, which the
// one connect loop (socket_connect.cpp) drives. Internal to the platform layer: it brings the
// system's socket headers with it.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "launcher/platform/socket.h"

namespace palvorn::platform {

// Fills `address` with the IPv4 or IPv6 literal and port, and returns the address's length;
// 0 when the text is neither.
std::size_t literal_address(const std::string& literal, int port, sockaddr_storage& address);

// The port of an IPv4 or IPv6 socket address, as getsockname fills it.
int port_of(const sockaddr_storage& address);

#ifdef _WIN32
inline constexpr int CONNECT_REFUSED = WSAECONNREFUSED;
inline constexpr int CONNECT_TIMED_OUT = WSAETIMEDOUT;
#else
inline constexpr int CONNECT_REFUSED = ECONNREFUSED;
inline constexpr int CONNECT_TIMED_OUT = ETIMEDOUT;
#endif

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The addresses of `host` for a stream socket; `flags` AI_NUMERICHOST takes a literal alone.
// Fails with NetworkError "Could not resolve {host}: {reason}".
AddressList resolve(const std::string& host, int port, int flags);

// getaddrinfo for a stream socket to `host`:`port`: its status, `found` set when 0. Each
// system's resolve() calls it and words the failure.
int find_stream_addresses(const std::string& host, int port, int flags, addrinfo*& found);

// Closes the system's socket.
void close_native(NativeSocket handle);

// A new non-blocking socket, or absent with `err` set.
std::optional<Socket> new_socket(int family, int type, int protocol, int& err);

enum class ConnectStart { CONNECTED, IN_PROGRESS, FAILED };

// Starts a non-blocking connect of `socket` to `ai`; FAILED sets `err`.
ConnectStart start_connect(Socket& socket, const addrinfo* ai, int& err);

// The outcome of a connect that became writable (SO_ERROR): 0 when it connected.
int pending_error(const Socket& socket);

// Fills `address` with the socket's own address (getsockname); the system's error, else 0.
int local_address(const Socket& socket, sockaddr_storage& address);

// One attempt on one address: the connected socket, or absent with `err` set
// (CONNECT_TIMED_OUT once the deadline has passed).
std::optional<Socket> try_connect(const addrinfo* ai, Deadline deadline, WaitMode mode, int& err);

// NetworkError "{what}: {the system's text for err}", refused() set for CONNECT_REFUSED.
NetworkError os_failure(const std::string& what, int err);

}  // namespace palvorn::platform
