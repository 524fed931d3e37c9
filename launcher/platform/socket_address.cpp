/*
 * Turns a numeric IPv4 or IPv6 literal into a zeroed sockaddr_storage with the port in network
 * order, trying IPv4 first, and reads the port back by the address's family.
 */
#include "launcher/platform/socket_address.h"

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <cstdint>

namespace palvorn::platform {

std::size_t literal_address(const std::string& literal, int port, sockaddr_storage& address) {
  // Zeroed first, so fields the literal does not set, such as the IPv6 scope, stay 0.
  address = {};
  const auto port_bytes = htons(static_cast<std::uint16_t>(port));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (::inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port_bytes;
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port_bytes;
    return sizeof(sockaddr_in6);
  }
  return 0;
}

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  // Any family other than AF_INET6 is read as IPv4.
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace palvorn::platform
