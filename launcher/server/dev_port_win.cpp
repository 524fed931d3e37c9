// The loopback bind check on Windows, through Winsock. The socket is not inheritable, as every
// socket of the launcher is.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <mutex>

#include "launcher/server/dev_port.h"

namespace palvorn::server::dev {

namespace {

// Winsock counts its starts: this one stays for the run, beside the socket layer's own.
void ensure_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

BindCheck try_bind_loopback(LoopbackAddress address, int port) {
  ensure_winsock();
  const bool v6 = address == LoopbackAddress::IPV6;
  const SOCKET s = ::WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return ::WSAGetLastError() == WSAEAFNOSUPPORT ? BindCheck::NO_SUCH_ADDRESS : BindCheck::HELD;
  }
  int rc = 0;
  if (v6) {
    DWORD one = 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<u_short>(port));
    sa.sin6_addr = in6addr_loopback;
    rc = ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u_short>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  const int err = rc == 0 ? 0 : ::WSAGetLastError();
  ::closesocket(s);
  if (rc == 0) return BindCheck::FREE;
  return err == WSAEADDRNOTAVAIL ? BindCheck::NO_SUCH_ADDRESS : BindCheck::HELD;
}

}  // namespace palvorn::server::dev
