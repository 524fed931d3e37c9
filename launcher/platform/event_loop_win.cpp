// The event loop's wait on Windows: WSAPoll over an array that mirrors the watched sockets.
// WSAPoll cannot wait on an event object, so wake-ups travel through a UDP socket on the
// loopback address that is connected to itself: `wake` sends it one datagram, and the wait
// drains it. That socket is made with WSA_FLAG_NO_HANDLE_INHERIT, so no child holds it.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <string>
#include <unordered_map>

#include "launcher/platform/event_loop.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace palvorn::platform {

namespace {

NetworkError poller_failure(const char* what, int err) {
  return NetworkError(std::string(what) + ": Windows socket error " + std::to_string(err), false,
                      err);
}

SHORT poll_bits(unsigned interest) {
  SHORT bits = 0;
  if (interest & WANT_READ) bits |= POLLRDNORM;
  if (interest & WANT_WRITE) bits |= POLLWRNORM;
  return bits;
}

// A non-blocking, non-inheritable UDP socket on 127.0.0.1 that sends to itself.
SOCKET make_wake_socket() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw poller_failure("Could not create the event loop", ::WSAGetLastError());
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    throw poller_failure("Could not create the event loop", ::WSAGetLastError());
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int len = sizeof address;
  u_long on = 1;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &len) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::ioctlsocket(s, FIONBIO, &on) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    throw poller_failure("Could not create the event loop", err);
  }
  return s;
}

}  // namespace

struct EventPoller::State {
  SOCKET wake = INVALID_SOCKET;
  // Entry 0 is the wake-up socket; `index` maps every other socket to its entry.
  std::vector<WSAPOLLFD> entries;
  std::unordered_map<NativeSocket, std::size_t> index;
};

EventPoller::EventPoller() : state_(std::make_unique<State>()) {
  state_->wake = make_wake_socket();
  WSAPOLLFD entry{};
  entry.fd = state_->wake;
  entry.events = POLLRDNORM;
  state_->entries.push_back(entry);
}

EventPoller::~EventPoller() { ::closesocket(state_->wake); }

void EventPoller::add(NativeSocket socket, unsigned interest) {
  WSAPOLLFD entry{};
  entry.fd = static_cast<SOCKET>(socket);
  entry.events = poll_bits(interest);
  state_->index[socket] = state_->entries.size();
  state_->entries.push_back(entry);
}

void EventPoller::modify(NativeSocket socket, unsigned interest) {
  auto it = state_->index.find(socket);
  if (it == state_->index.end()) return add(socket, interest);
  state_->entries[it->second].events = poll_bits(interest);
}

void EventPoller::remove(NativeSocket socket) {
  auto it = state_->index.find(socket);
  if (it == state_->index.end()) return;
  // The last entry takes the place of the removed one.
  const std::size_t at = it->second;
  state_->index.erase(it);
  if (at + 1 != state_->entries.size()) {
    state_->entries[at] = state_->entries.back();
    state_->index[static_cast<NativeSocket>(state_->entries[at].fd)] = at;
  }
  state_->entries.pop_back();
}

void EventPoller::wait(int timeout_ms, std::vector<std::pair<NativeSocket, unsigned>>& ready) {
  ready.clear();
  auto& entries = state_->entries;
  for (auto& entry : entries) entry.revents = 0;
  const int n = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeout_ms);
  if (n <= 0) return;
  if (entries[0].revents != 0) {
    std::array<char, 64> sink{};
    while (::recv(state_->wake, sink.data(), static_cast<int>(sink.size()), 0) > 0) {
    }
  }
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const SHORT got = entries[i].revents;
    if (got == 0) continue;
    unsigned bits = 0;
    if (got & POLLRDNORM) bits |= WANT_READ;
    if (got & POLLWRNORM) bits |= WANT_WRITE;
    if (got & (POLLERR | POLLHUP | POLLNVAL)) bits |= WANT_READ | WANT_WRITE;
    ready.emplace_back(static_cast<NativeSocket>(entries[i].fd), bits);
  }
}

void EventPoller::wake() {
  const char byte = 0;
  ::send(state_->wake, &byte, 1, 0);
}

}  // namespace palvorn::platform
