// The owners of listening sockets on macOS. The system shows the sockets of the user's own
// processes only (libproc: proc_listpids, proc_pidinfo and proc_pidfdinfo, declared by the
// system's <libproc.h> and looked up at run time), so a listener is the user's own when one of
// the user's processes holds it, and another user's when something takes a connection there
// that none of the user's processes holds.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "launcher/platform/errors.h"
#include "launcher/platform/socket.h"
#include "launcher/platform/socket_owner.h"

namespace palvorn::platform {

namespace {

using ListPids = int (*)(uint32_t, uint32_t, void*, int);
using PidInfo = int (*)(int, int, uint64_t, void*, int);
using PidFdInfo = int (*)(int, int, int, void*, int);

struct Libproc {
  ListPids list_pids = nullptr;
  PidInfo pid_info = nullptr;
  PidFdInfo pid_fd_info = nullptr;
  bool usable() const { return list_pids && pid_info && pid_fd_info; }
};

const Libproc& libproc() {
  static const Libproc functions = [] {
    Libproc f;
    f.list_pids = reinterpret_cast<ListPids>(dlsym(RTLD_DEFAULT, "proc_listpids"));
    f.pid_info = reinterpret_cast<PidInfo>(dlsym(RTLD_DEFAULT, "proc_pidinfo"));
    f.pid_fd_info = reinterpret_cast<PidFdInfo>(dlsym(RTLD_DEFAULT, "proc_pidfdinfo"));
    return f;
  }();
  return functions;
}

bool is_ipv6(const in6_addr& address, const in6_addr& expected) {
  return std::memcmp(&address, &expected, sizeof address) == 0;
}

// A TCP listener on `port` that takes a connection to `host`.
bool takes_connection(const socket_fdinfo& info, LoopbackHost host, int port) {
  if (info.psi.soi_kind != SOCKINFO_TCP) return false;
  const tcp_sockinfo& tcp = info.psi.soi_proto.pri_tcp;
  if (tcp.tcpsi_state != TSI_S_LISTEN) return false;
  const in_sockinfo& in = tcp.tcpsi_ini;
  if (ntohs(static_cast<uint16_t>(in.insi_lport)) != port) return false;
  const bool v6 = (in.insi_vflag & INI_IPV6) != 0;
  if (v6 && is_ipv6(in.insi_laddr.ina_6, in6addr_any)) return true;
  if (host == LoopbackHost::IPV6) return v6 && is_ipv6(in.insi_laddr.ina_6, in6addr_loopback);
  if ((in.insi_vflag & INI_IPV4) == 0) return false;
  const uint32_t address = in.insi_laddr.ina_46.i46a_addr4.s_addr;
  return address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY);
}

bool process_holds_listener(const Libproc& f, int pid, LoopbackHost host, int port) {
  const int size = f.pid_info(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (size <= 0) return false;
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(size) / sizeof(proc_fdinfo) + 16);
  const int used = f.pid_info(pid, PROC_PIDLISTFDS, 0, fds.data(),
                              static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (used <= 0) return false;
  for (std::size_t i = 0; i < static_cast<std::size_t>(used) / sizeof(proc_fdinfo); ++i) {
    if (fds[i].proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    if (f.pid_fd_info(pid, fds[i].proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) !=
        static_cast<int>(sizeof info)) {
      continue;
    }
    if (takes_connection(info, host, port)) return true;
  }
  return false;
}

// True when one of this user's processes holds such a listener; absent when the processes
// cannot be listed.
std::optional<bool> own_process_holds_listener(LoopbackHost host, int port) {
  const Libproc& f = libproc();
  if (!f.usable()) return std::nullopt;
  const uint32_t uid = static_cast<uint32_t>(::geteuid());
  const int size = f.list_pids(PROC_UID_ONLY, uid, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::vector<int> pids(static_cast<std::size_t>(size) / sizeof(int) + 64);
  const int used =
      f.list_pids(PROC_UID_ONLY, uid, pids.data(), static_cast<int>(pids.size() * sizeof(int)));
  if (used <= 0) return std::nullopt;
  for (std::size_t i = 0; i < static_cast<std::size_t>(used) / sizeof(int); ++i) {
    if (pids[i] > 0 && process_holds_listener(f, pids[i], host, port)) return true;
  }
  return false;
}

// Something takes a connection there now. The probe connects and closes at once; it sends
// nothing.
bool something_listens(LoopbackHost host, int port) {
  try {
    connect_tcp(host == LoopbackHost::IPV4 ? "127.0.0.1" : "::1", port, std::chrono::seconds(1),
                WaitMode::PLAIN);
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

ListenerOwner loopback_listener_owner(LoopbackHost host, int port) {
  const std::optional<bool> own = own_process_holds_listener(host, port);
  if (!own) return ListenerOwner::UNKNOWN;
  if (*own) return ListenerOwner::OWN_USER;
  return something_listens(host, port) ? ListenerOwner::OTHER_USER : ListenerOwner::NONE;
}

}  // namespace palvorn::platform
