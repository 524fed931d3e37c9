// A readiness wait built on poll(2), the event loop's backend on macOS (event_loop_mac.cpp).
// It is portable POSIX, so Linux builds and tests the same code that macOS runs. poll looks
// at every watched socket on each wait, which costs nothing at the launcher's few sockets (the
// game pages' bundle requests and the controller API calls). A pipe wakes a wait; both ends are
// close-on-exec and non-blocking.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "launcher/platform/socket.h"

namespace palvorn::platform {

// The contract of EventPoller (event_loop.h): one object per loop, used by the loop's thread
// only, except `wake`. Fails with NetworkError when the system refuses a handle.
class PollSet {
 public:
  PollSet();
  ~PollSet();
  PollSet(const PollSet&) = delete;
  PollSet& operator=(const PollSet&) = delete;

  // `interest` is a non-zero mix of WANT_READ and WANT_WRITE (event_loop.h).
  void add(NativeSocket socket, unsigned interest);
  void modify(NativeSocket socket, unsigned interest);
  // Forgets the socket; one that is not watched is ignored.
  void remove(NativeSocket socket);
  // Waits up to `timeout_ms` (-1: without end); the ready sockets with their readiness bits, a
  // failed or hung-up socket with both. A wake ends the wait and is consumed here.
  void wait(int timeout_ms, std::vector<std::pair<NativeSocket, unsigned>>& ready);
  void wake();

  // The wake-up pipe's two descriptors, for the tests of their flags.
  std::pair<int, int> wake_descriptors() const { return {wake_read_, wake_write_}; }

 private:
  std::vector<std::pair<NativeSocket, unsigned>> watched_;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

}  // namespace palvorn::platform
