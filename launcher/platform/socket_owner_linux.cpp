// The owners of listening sockets from the kernel's tables /proc/net/tcp and /proc/net/tcp6,
// which the network namespace of the process sees whole, whoever owns the sockets. Each line
// holds the local address as the kernel stores it (32-bit words in hexadecimal, in the
// machine's byte order), the port in hexadecimal, the state (0A for LISTEN) and the uid.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/platform/socket_owner.h"

namespace palvorn::platform {

namespace {

constexpr char LISTEN_STATE[] = "0A";

using Words = std::vector<std::uint32_t>;  // one word for IPv4, four for IPv6

// The address column's words; empty when it is not hexadecimal of the expected width.
Words parse_words(const std::string& hex) {
  if (hex.size() != 8 && hex.size() != 32) return {};
  Words words;
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    try {
      std::size_t used = 0;
      words.push_back(static_cast<std::uint32_t>(std::stoul(hex.substr(at, 8), &used, 16)));
      if (used != 8) return {};
    } catch (const std::exception&) {
      return {};
    }
  }
  return words;
}

Words words_of(const in6_addr& address) {
  Words words(4);
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word;
    std::memcpy(&word, address.s6_addr + 4 * i, 4);
    words[i] = word;
  }
  return words;
}

Words mapped_ipv4(std::uint32_t network_order) {
  in6_addr address{};
  address.s6_addr[10] = 0xFF;
  address.s6_addr[11] = 0xFF;
  std::memcpy(address.s6_addr + 12, &network_order, 4);
  return words_of(address);
}

// The local addresses, as the table writes them, of listeners that take a connection to `host`.
std::vector<Words> accepting_addresses(LoopbackHost host) {
  const Words ipv6_any = words_of(in6addr_any);
  if (host == LoopbackHost::IPV6) return {words_of(in6addr_loopback), ipv6_any};
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  const std::uint32_t any = htonl(INADDR_ANY);
  return {{loopback}, {any}, ipv6_any, mapped_ipv4(loopback), mapped_ipv4(any)};
}

enum class TableRead { READ, MISSING };

// Adds the uids of the listeners on `port` at one of `addresses`; MISSING when the table
// cannot be opened.
TableRead listener_uids(const char* table, int port, const std::vector<Words>& addresses,
                        std::vector<long>& uids) {
  std::ifstream in(table);
  if (!in) return TableRead::MISSING;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    if (state != LISTEN_STATE) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    unsigned long local_port = 0;
    try {
      local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (static_cast<int>(local_port) != port) continue;
    const Words words = parse_words(local.substr(0, colon));
    for (const Words& address : addresses) {
      if (words == address) uids.push_back(uid);
    }
  }
  return TableRead::READ;
}

}  // namespace

ListenerOwner loopback_listener_owner(LoopbackHost host, int port) {
  const std::vector<Words> addresses = accepting_addresses(host);
  std::vector<long> uids;
  // Without /proc nothing can be told. A system without IPv6 has no tcp6 table, and no IPv6
  // listener either.
  if (listener_uids("/proc/net/tcp", port, addresses, uids) == TableRead::MISSING) {
    return ListenerOwner::UNKNOWN;
  }
  listener_uids("/proc/net/tcp6", port, addresses, uids);
  if (uids.empty()) return ListenerOwner::NONE;
  const long own = static_cast<long>(::geteuid());
  for (long uid : uids) {
    if (uid != own) return ListenerOwner::OTHER_USER;
  }
  return ListenerOwner::OWN_USER;
}

}  // namespace palvorn::platform
