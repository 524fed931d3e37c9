/*
 * Implements PollSet as a flat list of watched sockets, which is rebuilt into a pollfd array on
 * every wait, with the wake-up pipe's read end always at index 0. wake writes one byte from any
 * thread; wait drains those bytes and turns poll's result bits into WANT_READ and WANT_WRITE. The
 * constructor makes the pipe and the destructor closes both ends.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "launcher/platform/event_loop.h"
#include "launcher/platform/poll_set.h"

namespace palvorn::platform {

namespace {

NetworkError poller_failure(const char* what, int err) {
  return NetworkError(std::string(what) + ": " + std::strerror(err), false, err);
}

// macOS has no pipe2: the flags are set right after (the process layer closes every inherited
// descriptor beyond the standard three in a child started in between).
void set_flags(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

PollSet::PollSet() {
  int ends[2];
  if (::pipe(ends) != 0) throw poller_failure("Could not create the event loop", errno);
  wake_read_ = ends[0];
  wake_write_ = ends[1];
  set_flags(wake_read_);
  set_flags(wake_write_);
}

PollSet::~PollSet() {
  ::close(wake_read_);
  ::close(wake_write_);
}

void PollSet::add(NativeSocket socket, unsigned interest) {
  // Removing first keeps each socket in the list once, so a second add replaces the earlier
  // interest.
  remove(socket);
  watched_.emplace_back(socket, interest);
}

void PollSet::modify(NativeSocket socket, unsigned interest) {
  for (auto& [watched, bits] : watched_) {
    if (watched == socket) {
      bits = interest;
      return;
    }
  }
  // A socket that is not watched yet is added, so modify never loses an interest.
  watched_.emplace_back(socket, interest);
}

void PollSet::remove(NativeSocket socket) {
  watched_.erase(std::remove_if(watched_.begin(), watched_.end(),
                                [socket](const auto& entry) { return entry.first == socket; }),
                 watched_.end());
}

void PollSet::wait(int timeout_ms, std::vector<std::pair<NativeSocket, unsigned>>& ready) {
  ready.clear();
  std::vector<pollfd> fds;
  fds.reserve(watched_.size() + 1);
  fds.push_back({wake_read_, POLLIN, 0});
  for (const auto& [socket, interest] : watched_) {
    short events = 0;
    if (interest & WANT_READ) events |= POLLIN;
    if (interest & WANT_WRITE) events |= POLLOUT;
    fds.push_back({static_cast<int>(socket), events, 0});
  }
  const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms);
  // A time-out (0) or a failure (negative, EINTR included) returns with ready empty.
  if (n <= 0) return;
  if (fds[0].revents != 0) {
    char drained[64];
    // The read end is non-blocking, so this reads until the pipe is empty: several wakes end one
    // wait, and the next wait blocks again.
    while (::read(wake_read_, drained, sizeof drained) > 0) {
    }
  }
  for (std::size_t i = 1; i < fds.size(); ++i) {
    const short revents = fds[i].revents;
    if (revents == 0) continue;
    unsigned bits = 0;
    if (revents & POLLIN) bits |= WANT_READ;
    if (revents & POLLOUT) bits |= WANT_WRITE;
    // An error, hang-up or invalid descriptor is reported as both read and write, so the handler's
    // next read or write sees the failure.
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) bits |= WANT_READ | WANT_WRITE;
    ready.emplace_back(static_cast<NativeSocket>(fds[i].fd), bits);
  }
}

void PollSet::wake() {
  const char one = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] auto written = ::write(wake_write_, &one, 1);
}

}  // namespace palvorn::platform
