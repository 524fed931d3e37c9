#include "launcher/platform/socket_owner_tables.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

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

// The table's words for an address given as its bytes in network order.
Words words_of(std::initializer_list<unsigned char> bytes) {
  const std::vector<unsigned char> b(bytes);
  Words words(b.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) std::memcpy(&words[i], b.data() + 4 * i, 4);
  return words;
}

// The local addresses, as the table writes them, of listeners that take a connection to `host`.
std::vector<Words> accepting_addresses(LoopbackHost host) {
  const Words ipv6_any = words_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  if (host == LoopbackHost::IPV6) {
    return {words_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), ipv6_any};
  }
  return {words_of({127, 0, 0, 1}), words_of({0, 0, 0, 0}), ipv6_any,
          words_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}),
          words_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0})};
}

enum class TableRead { READ, MISSING };

// Adds the uids of the listeners on `port` at one of `addresses`; MISSING when the table
// cannot be opened.
TableRead listener_uids(const std::string& table, int port, const std::vector<Words>& addresses,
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

ListenerOwner owner_from_tcp_tables(const std::string& tcp, const std::string& tcp6,
                                    LoopbackHost host, int port, long own_uid) {
  const std::vector<Words> addresses = accepting_addresses(host);
  std::vector<long> uids;
  if (listener_uids(tcp, port, addresses, uids) == TableRead::MISSING) {
    return ListenerOwner::UNKNOWN;
  }
  listener_uids(tcp6, port, addresses, uids);
  if (uids.empty()) return ListenerOwner::NONE;
  for (long uid : uids) {
    if (uid != own_uid) return ListenerOwner::OTHER_USER;
  }
  return ListenerOwner::OWN_USER;
}

}  // namespace palvorn::platform
