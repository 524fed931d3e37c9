// The event loop's wait on macOS: kqueue, with a user event (EVFILT_USER) for wake-ups, so that
// the wake-up channel needs no descriptor of its own. kqueue() has no close-on-exec flag; it is
// set right after (a kqueue is not inherited across fork, but an exec'd child must not see the
// number either). Read and write readiness are separate filters in kqueue; the state keeps what
// each socket asks for, so that a change adds and deletes exactly the filters that differ.
#include <fcntl.h>
#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "launcher/platform/event_loop.h"

namespace palvorn::platform {

namespace {

constexpr uintptr_t WAKE_IDENT = 0;

NetworkError poller_failure(const char* what, int err) {
  return NetworkError(std::string(what) + ": " + std::strerror(err), false, err);
}

}  // namespace

struct EventPoller::State {
  int queue = -1;
  std::unordered_map<NativeSocket, unsigned> interest;
  std::array<struct kevent, 256> events{};

  // Applies the filter changes from `before` to `after` for one socket.
  void change(NativeSocket socket, unsigned before, unsigned after) {
    struct kevent changes[2];
    int n = 0;
    const auto ident = static_cast<uintptr_t>(socket);
    auto set = [&](unsigned bit, short filter) {
      if ((before & bit) == (after & bit)) return;
      const unsigned short flags = (after & bit) ? EV_ADD | EV_ENABLE : EV_DELETE;
      struct kevent* change = &changes[n];
      EV_SET(change, ident, filter, flags, 0, 0, nullptr);
      ++n;
    };
    set(WANT_READ, EVFILT_READ);
    set(WANT_WRITE, EVFILT_WRITE);
    if (n > 0 && ::kevent(queue, changes, n, nullptr, 0, nullptr) != 0 && after != 0) {
      throw poller_failure("Could not watch a socket", errno);
    }
  }
};

EventPoller::EventPoller() : state_(std::make_unique<State>()) {
  state_->queue = ::kqueue();
  if (state_->queue < 0) throw poller_failure("Could not create the event loop", errno);
  ::fcntl(state_->queue, F_SETFD, FD_CLOEXEC);
  struct kevent wake;
  EV_SET(&wake, WAKE_IDENT, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  if (::kevent(state_->queue, &wake, 1, nullptr, 0, nullptr) != 0) {
    const int err = errno;
    ::close(state_->queue);
    throw poller_failure("Could not create the event loop", err);
  }
}

EventPoller::~EventPoller() { ::close(state_->queue); }

void EventPoller::add(NativeSocket socket, unsigned interest) {
  state_->change(socket, 0, interest);
  state_->interest[socket] = interest;
}

void EventPoller::modify(NativeSocket socket, unsigned interest) {
  auto it = state_->interest.find(socket);
  const unsigned before = it == state_->interest.end() ? 0 : it->second;
  state_->change(socket, before, interest);
  state_->interest[socket] = interest;
}

void EventPoller::remove(NativeSocket socket) {
  auto it = state_->interest.find(socket);
  if (it == state_->interest.end()) return;
  // A socket that is already closed has left the queue by itself; the failure is ignored.
  state_->change(socket, it->second, 0);
  state_->interest.erase(it);
}

void EventPoller::wait(int timeout_ms, std::vector<std::pair<NativeSocket, unsigned>>& ready) {
  ready.clear();
  timespec timeout{};
  timespec* limit = nullptr;
  if (timeout_ms >= 0) {
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    limit = &timeout;
  }
  const int n = ::kevent(state_->queue, nullptr, 0, state_->events.data(),
                         static_cast<int>(state_->events.size()), limit);
  for (int i = 0; i < n; ++i) {
    const struct kevent& event = state_->events[static_cast<std::size_t>(i)];
    if (event.filter == EVFILT_USER) continue;  // a wake-up
    unsigned bits = event.filter == EVFILT_READ ? WANT_READ : WANT_WRITE;
    if (event.flags & EV_ERROR) bits = WANT_READ | WANT_WRITE;
    ready.emplace_back(static_cast<NativeSocket>(event.ident), bits);
  }
}

void EventPoller::wake() {
  struct kevent trigger;
  EV_SET(&trigger, WAKE_IDENT, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
  ::kevent(state_->queue, &trigger, 1, nullptr, 0, nullptr);
}

}  // namespace palvorn::platform
