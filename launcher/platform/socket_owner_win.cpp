// The owners of listening sockets on Windows: GetExtendedTcpTable lists every TCP listener with
// the id of its owning process, and the user of that process comes from its token. A listener
// whose process cannot be opened or whose token cannot be read (the System process, a service
// of another account) counts as another user's. Wine names no owning process (every id is 0);
// there the Linux tables below it tell, read through its Z: drive.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/platform/socket_owner.h"
#include "launcher/platform/socket_owner_tables.h"

namespace palvorn::platform {

namespace {

// The TokenUser information of a token, or empty.
std::vector<unsigned char> token_user(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

std::vector<unsigned char> process_user(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  HANDLE token = nullptr;
  std::vector<unsigned char> user;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    user = token_user(token);
    CloseHandle(token);
  }
  CloseHandle(process);
  return user;
}

bool same_user(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  if (a.empty() || b.empty()) return false;
  return EqualSid(reinterpret_cast<const TOKEN_USER*>(a.data())->User.Sid,
                  reinterpret_cast<const TOKEN_USER*>(b.data())->User.Sid) != 0;
}

// The listener table of one address family, or empty when it cannot be read.
std::vector<unsigned char> listener_table(ULONG family) {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD status = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                             family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (status == NO_ERROR) return buffer;
    if (status != ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.assign(size, 0);
  }
  return {};
}

int port_of(DWORD network_order) { return ntohs(static_cast<u_short>(network_order & 0xFFFF)); }

bool ipv6_is(const UCHAR* address, const in6_addr& expected) {
  return std::memcmp(address, expected.s6_addr, 16) == 0;
}

bool ipv6_is_mapped(const UCHAR* address, ULONG ipv4) {
  static const UCHAR prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(address, prefix, 12) == 0 && std::memcmp(address + 12, &ipv4, 4) == 0;
}

// The owning processes of the listeners that take a connection to `host` at `port`; false
// when a table that must exist cannot be read.
bool listener_pids(LoopbackHost host, int port, std::vector<DWORD>& pids) {
  const ULONG loopback = htonl(INADDR_LOOPBACK);
  if (host == LoopbackHost::IPV4) {
    const std::vector<unsigned char> buffer = listener_table(AF_INET);
    if (buffer.empty()) return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (port_of(row.dwLocalPort) != port) continue;
      if (row.dwLocalAddr == loopback || row.dwLocalAddr == htonl(INADDR_ANY)) {
        pids.push_back(row.dwOwningPid);
      }
    }
  }
  // A system without IPv6 gives no IPv6 table, and has no IPv6 listener either.
  const std::vector<unsigned char> buffer = listener_table(AF_INET6);
  if (buffer.empty()) return true;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    if (port_of(row.dwLocalPort) != port) continue;
    const bool takes =
        ipv6_is(row.ucLocalAddr, in6addr_any) ||
        (host == LoopbackHost::IPV6 ? ipv6_is(row.ucLocalAddr, in6addr_loopback)
                                    : ipv6_is_mapped(row.ucLocalAddr, loopback) ||
                                          ipv6_is_mapped(row.ucLocalAddr, htonl(INADDR_ANY)));
    if (takes) pids.push_back(row.dwOwningPid);
  }
  return true;
}

bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The effective uid of the Linux process that runs this one under Wine; -1 when unknown.
long wine_unix_uid() {
  std::ifstream status("Z:\\proc\\self\\status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long real = -1, effective = -1;
    if (fields >> real >> effective) return effective;
  }
  return -1;
}

ListenerOwner owner_under_wine(LoopbackHost host, int port) {
  const long uid = wine_unix_uid();
  if (uid < 0) return ListenerOwner::UNKNOWN;
  return owner_from_tcp_tables("Z:\\proc\\net\\tcp", "Z:\\proc\\net\\tcp6", host, port, uid);
}

}  // namespace

ListenerOwner loopback_listener_owner(LoopbackHost host, int port) {
  std::vector<DWORD> pids;
  if (!listener_pids(host, port, pids)) return ListenerOwner::UNKNOWN;
  if (pids.empty()) return ListenerOwner::NONE;
  for (DWORD pid : pids) {
    if (pid == 0 && running_under_wine()) return owner_under_wine(host, port);
  }
  HANDLE own_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own_token)) {
    return ListenerOwner::UNKNOWN;
  }
  const std::vector<unsigned char> own = token_user(own_token);
  CloseHandle(own_token);
  if (own.empty()) return ListenerOwner::UNKNOWN;
  for (DWORD pid : pids) {
    if (pid != GetCurrentProcessId() && !same_user(process_user(pid), own)) {
      return ListenerOwner::OTHER_USER;
    }
  }
  return ListenerOwner::OWN_USER;
}

}  // namespace palvorn::platform
