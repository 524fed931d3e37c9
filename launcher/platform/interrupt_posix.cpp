#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "launcher/platform/interrupt.h"

namespace palvorn::platform {

void install_interrupt_handling() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes a socket while we write must give EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) request_interrupt();
    }
  }).detach();
}

bool wait_socket(int fd, short events, double timeout_seconds) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout_seconds < 0;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(
                                               forever ? 0.0 : timeout_seconds));
  for (;;) {
    check_interrupt();
    int slice_ms = static_cast<int>(INTERRUPT_POLL_SECONDS * 1000);
    if (!forever) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              Clock::now());
      if (left.count() <= 0) {
        slice_ms = 0;
      } else {
        slice_ms = static_cast<int>(std::min<long long>(slice_ms, left.count()));
      }
    }
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, slice_ms);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;
    if (!forever && Clock::now() >= deadline) return false;
  }
}

}  // namespace palvorn::platform
