// The event loop's wait on Linux: level-triggered epoll, and an eventfd for wake-ups. Both are
// made close-on-exec (and the eventfd non-blocking) in the calls that create them, so that a
// process started by another thread at that moment cannot inherit them.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "launcher/platform/event_loop.h"

namespace palvorn::platform {

namespace {

// Builds the error text as "{what}: {the system's reason}" and keeps the numeric code `err` beside
// it.
NetworkError poller_failure(const char* what, int err) {
  return NetworkError(std::string(what) + ": " + std::strerror(err), false, err);
}

// Maps the loop's bits onto epoll's: 3 (read and write) gives EPOLLIN|EPOLLOUT, and 0 gives no
// bits, so epoll then reports only the errors and hang-ups it always reports.
std::uint32_t epoll_bits(unsigned interest) {
  std::uint32_t bits = 0;
  if (interest & WANT_READ) bits |= EPOLLIN;
  if (interest & WANT_WRITE) bits |= EPOLLOUT;
  return bits;
}

}  // namespace

struct EventPoller::State {
  int epoll = -1;
  int wake = -1;
  // One wait takes at most 256 events; because epoll is level-triggered here, sockets left over
  // are reported again by the next wait.
  std::array<epoll_event, 256> events{};
};

EventPoller::EventPoller() : state_(std::make_unique<State>()) {
  state_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (state_->epoll < 0) throw poller_failure("Could not create the event loop", errno);
  state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wake < 0) {
    // errno is saved first because close may overwrite it; the epoll handle is closed here since a
    // throwing constructor runs no destructor.
    const int err = errno;
    ::close(state_->epoll);
    throw poller_failure("Could not create the event loop", err);
  }
  epoll_event entry{};
  entry.events = EPOLLIN;
  // The wake-up entry is tagged with NO_SOCKET instead of a descriptor, which is how `wait` tells
  // it apart from watched sockets.
  entry.data.u64 = NO_SOCKET;
  ::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->wake, &entry);
}

EventPoller::~EventPoller() {
  ::close(state_->wake);
  ::close(state_->epoll);
}

void EventPoller::add(NativeSocket socket, unsigned interest) {
  epoll_event entry{};
  entry.events = epoll_bits(interest);
  // The socket itself rides in the event's data, so `wait` hands it back without a lookup.
  entry.data.u64 = socket;
  if (::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, static_cast<int>(socket), &entry) != 0) {
    throw poller_failure("Could not watch a socket", errno);
  }
}

void EventPoller::modify(NativeSocket socket, unsigned interest) {
  epoll_event entry{};
  entry.events = epoll_bits(interest);
  entry.data.u64 = socket;
  if (::epoll_ctl(state_->epoll, EPOLL_CTL_MOD, static_cast<int>(socket), &entry) != 0) {
    throw poller_failure("Could not watch a socket", errno);
  }
}

void EventPoller::remove(NativeSocket socket) {
  // A socket that is already closed has left the set by itself.
  ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

void EventPoller::wait(int timeout_ms, std::vector<std::pair<NativeSocket, unsigned>>& ready) {
  // When the wait fails, for example when a signal interrupts it, n is negative, the loop below
  // never runs and `ready` stays empty.
  ready.clear();
  const int n = ::epoll_wait(state_->epoll, state_->events.data(),
                             static_cast<int>(state_->events.size()), timeout_ms);
  for (int i = 0; i < n; ++i) {
    const epoll_event& event = state_->events[static_cast<std::size_t>(i)];
    if (event.data.u64 == NO_SOCKET) {
      // Reading the eventfd resets its counter to zero, so several wakes collapse into one and the
      // entry stops firing; the descriptor is non-blocking, so this read cannot hang.
      std::uint64_t count = 0;
      [[maybe_unused]] auto drained = ::read(state_->wake, &count, sizeof count);
      continue;
    }
    unsigned bits = 0;
    if (event.events & EPOLLIN) bits |= WANT_READ;
    if (event.events & EPOLLOUT) bits |= WANT_WRITE;
    if (event.events & (EPOLLERR | EPOLLHUP)) bits |= WANT_READ | WANT_WRITE;
    ready.emplace_back(static_cast<NativeSocket>(event.data.u64), bits);
  }
}

void EventPoller::wake() {
  // Adds one to the eventfd counter, which makes it readable and ends the loop thread's wait.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(state_->wake, &one, sizeof one);
}

}  // namespace palvorn::platform
